#include "device-link/frames/png.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>

#include "device-link/frames/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kesu::device_link::png {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::uint32_t kMaxDimension = 0x7fffffff;  // the format's limit on width and height
constexpr std::size_t kBatchBytes = 128 * 1024;      // filtered rows handed to deflate at once
constexpr std::size_t kBandBytes = 256 * 1024;       // filtered rows per band of a banded stream
constexpr std::size_t kBandedAbove = 512 * 1024;     // filtered rows of the largest single stream
constexpr std::size_t kWindowBytes = 32 * 1024;      // deflate's window

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

std::uint32_t crc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return crc;  // zlib answers 0 for an empty buffer, not the running value
  return static_cast<std::uint32_t>(crc32_z(crc, p, n));
}

// Appends one whole chunk.
void append_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
                  std::span<const std::uint8_t> data) {
  append_u32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  append_u32(out, crc(crc(0, out.data() + type_at, 4), data.data(), data.size()));
}

// ---------------------------------------------------------------------------------------------
// Deflate backend. Everything that decides the compressed bytes is in this section.

struct DeflateSettings {
  int level;
  int mem_level;
  int strategy;
};

DeflateSettings deflate_settings(Compression compression) {
  switch (compression) {
    case Compression::Fastest:
      return {Z_BEST_SPEED, 8, Z_DEFAULT_STRATEGY};
    case Compression::Level6:
      break;
  }
  // Filtered image rows compress better and faster when short matches give way to literals.
  return {6, 8, Z_FILTERED};
}

// One deflate stream: zlib-wrapped (header and Adler-32 written by zlib) or raw (one band of a
// stream whose header and checksum are written around the bands).
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (open_) deflateEnd(&z_);
  }

  // Starts a stream; a deflater already open starts a new one with its memory and settings.
  [[nodiscard]] std::expected<void, std::string> open(Compression compression, bool raw) {
    if (open_) {
      int rc = deflateReset(&z_);
      if (rc != Z_OK) return std::unexpected(error_text("deflate reset", rc));
      return {};
    }
    auto s = deflate_settings(compression);
    int rc = deflateInit2(&z_, s.level, Z_DEFLATED, raw ? -15 : 15, s.mem_level, s.strategy);
    if (rc != Z_OK) return std::unexpected(error_text("deflate init", rc));
    open_ = true;
    return {};
  }

  // Primes the window of a raw stream with the data that precedes it.
  [[nodiscard]] std::expected<void, std::string> set_dictionary(std::span<const std::uint8_t> d) {
    int rc = deflateSetDictionary(&z_, d.data(), static_cast<uInt>(d.size()));
    if (rc != Z_OK) return std::unexpected(error_text("deflate dictionary", rc));
    return {};
  }

  // Appends the compressed form of in to out. flush: Z_NO_FLUSH, Z_SYNC_FLUSH (ends on a byte
  // boundary, so that another stream's bytes may follow) or Z_FINISH (ends the stream).
  [[nodiscard]] std::expected<void, std::string> write(std::span<const std::uint8_t> in,
                                                       std::vector<std::uint8_t>& out, int flush) {
    // zlib counts input in 32 bits; a single very wide row goes in several pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    do {
      const std::size_t n = std::min(in.size(), kPiece);
      if (auto r = write_piece(in.first(n), out, n == in.size() ? flush : Z_NO_FLUSH); !r) return r;
      in = in.subspan(n);
    } while (!in.empty());
    return {};
  }

 private:
  std::expected<void, std::string> write_piece(std::span<const std::uint8_t> in,
                                               std::vector<std::uint8_t>& out, int flush) {
    z_.next_in = in.data();
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      std::size_t at = out.size();
      if (out.capacity() - at < 16 * 1024) out.reserve(std::max(out.capacity() * 2, at + 65536));
      std::size_t room = std::min<std::size_t>(out.capacity() - at, 32 * 1024);
      out.resize(at + room);
      z_.next_out = out.data() + at;
      z_.avail_out = static_cast<uInt>(room);
      int rc = deflate(&z_, flush);
      out.resize(at + room - z_.avail_out);
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(error_text("deflate", rc));
      // Done once the input is in and deflate left room (a flush is then complete as well).
      if (flush != Z_FINISH && z_.avail_in == 0 && z_.avail_out != 0) return {};
    }
  }

  std::string error_text(const char* what, int rc) const {
    std::string text = what;
    text += " failed: ";
    text += z_.msg != nullptr ? z_.msg : std::to_string(rc);
    return text;
  }

  z_stream z_{};
  bool open_ = false;
};

// ---------------------------------------------------------------------------------------------
// Filter heuristic. Each filter writes its row into dst and returns the row's sum of absolute
// values (every byte read as a signed difference); the row with the smallest sum wins, and a tie
// goes to the lower filter type. The SSE2 paths compute exactly what the scalar code does.

inline std::uint32_t abs_signed(std::uint8_t v) {
  return v < 128 ? v : 256u - v;
}

inline std::uint8_t paeth_predict(int a, int b, int c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

#if defined(__SSE2__)
inline __m128i abs_signed16(__m128i v, __m128i& sum) {
  __m128i zero = _mm_setzero_si128();
  __m128i a = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
  sum = _mm_add_epi64(sum, _mm_sad_epu8(a, zero));
  return v;
}
inline std::uint64_t horizontal(__m128i sum) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
}
inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
#endif

std::uint64_t sum_none(const std::uint8_t* cur, std::size_t n) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) abs_signed16(load(cur + i), acc);
  sum = horizontal(acc);
#endif
  for (; i < n; ++i) sum += abs_signed(cur[i]);
  return sum;
}

std::uint64_t filter_sub(const std::uint8_t* cur, std::size_t n, std::size_t bpp,
                         std::uint8_t* dst) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i < bpp && i < n; ++i) sum += abs_signed(dst[i] = cur[i]);
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16)
    store(dst + i, abs_signed16(_mm_sub_epi8(load(cur + i), load(cur + i - bpp)), acc));
  sum += horizontal(acc);
#endif
  for (; i < n; ++i) sum += abs_signed(dst[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]));
  return sum;
}

std::uint64_t filter_up(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                        std::uint8_t* dst) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16)
    store(dst + i, abs_signed16(_mm_sub_epi8(load(cur + i), load(prev + i)), acc));
  sum += horizontal(acc);
#endif
  for (; i < n; ++i) sum += abs_signed(dst[i] = static_cast<std::uint8_t>(cur[i] - prev[i]));
  return sum;
}

std::uint64_t filter_avg(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                         std::size_t bpp, std::uint8_t* dst) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i < bpp && i < n; ++i)
    sum += abs_signed(dst[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1)));
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  __m128i one = _mm_set1_epi8(1);
  for (; i + 16 <= n; i += 16) {
    __m128i a = load(cur + i - bpp), b = load(prev + i);
    // floor((a + b) / 2) = avg_epu8 (which rounds up) minus the carry of the odd sum.
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    store(dst + i, abs_signed16(_mm_sub_epi8(load(cur + i), avg), acc));
  }
  sum += horizontal(acc);
#endif
  for (; i < n; ++i)
    sum += abs_signed(dst[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1)));
  return sum;
}

std::uint64_t filter_paeth(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                           std::size_t bpp, std::uint8_t* dst) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i < bpp && i < n; ++i)
    sum += abs_signed(dst[i] = static_cast<std::uint8_t>(cur[i] - paeth_predict(0, prev[i], 0)));
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  __m128i zero = _mm_setzero_si128();
  auto predict = [&](__m128i a, __m128i b, __m128i c) {  // eight 16-bit lanes
    __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    __m128i abc = _mm_add_epi16(bc, ac);
    __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
    __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i take_c = _mm_cmpgt_epi16(pb, pc);
    __m128i bc_pick = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
    return _mm_or_si128(_mm_and_si128(not_a, bc_pick), _mm_andnot_si128(not_a, a));
  };
  for (; i + 16 <= n; i += 16) {
    __m128i a = load(cur + i - bpp), b = load(prev + i), c = load(prev + i - bpp);
    __m128i lo =
        predict(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    __m128i hi =
        predict(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    __m128i pred = _mm_packus_epi16(lo, hi);
    store(dst + i, abs_signed16(_mm_sub_epi8(load(cur + i), pred), acc));
  }
  sum += horizontal(acc);
#endif
  for (; i < n; ++i)
    sum += abs_signed(dst[i] = static_cast<std::uint8_t>(
                          cur[i] - paeth_predict(cur[i - bpp], prev[i], prev[i - bpp])));
  return sum;
}

// Chooses the filter of one row and writes the filter byte and the filtered row at out.
class RowFilter {
 public:
  RowFilter(std::size_t row_bytes, std::size_t bpp)
      : n_(row_bytes), bpp_(bpp), scratch_(4 * row_bytes), zero_row_(row_bytes, 0) {}

  // prev is null for the first row.
  void filter(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out) {
    if (prev == nullptr) prev = zero_row_.data();
    std::uint8_t* sub = scratch_.data();
    std::uint8_t* up = sub + n_;
    std::uint8_t* avg = up + n_;
    std::uint8_t* paeth = avg + n_;
    const std::uint8_t* rows[5] = {cur, sub, up, avg, paeth};
    std::uint64_t sums[5] = {
        sum_none(cur, n_),
        filter_sub(cur, n_, bpp_, sub),
        filter_up(cur, prev, n_, up),
        filter_avg(cur, prev, n_, bpp_, avg),
        filter_paeth(cur, prev, n_, bpp_, paeth),
    };
    int best = 0;
    for (int f = 1; f < 5; ++f) {
      if (sums[f] < sums[best]) best = f;
    }
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, rows[best], n_);
  }

 private:
  std::size_t n_;
  std::size_t bpp_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> zero_row_;
};

// ---------------------------------------------------------------------------------------------

// Rewrites the single IDAT chunk that starts at idat_at (its length and CRC still unset, its data
// running to the end of out) as consecutive IDAT chunks of at most max_len data bytes each.
void split_idat(std::vector<std::uint8_t>& out, std::size_t idat_at, std::uint64_t max_len) {
  std::vector<std::uint8_t> data(out.begin() + static_cast<std::ptrdiff_t>(idat_at + 8), out.end());
  out.resize(idat_at);
  for (std::size_t at = 0; at < data.size();) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max_len, data.size() - at));
    append_chunk(out, "IDAT", std::span(data).subspan(at, n));
    at += n;
  }
}

// Keeps R, G and B of each of n RGBA pixels.
void drop_alpha(const std::uint8_t* rgba, std::size_t n, std::uint8_t* rgb) noexcept {
  if (n == 0) return;
  // Four bytes at a time, the fourth overwritten by the next pixel; the last pixel takes three.
  for (std::size_t i = 0; i + 1 < n; ++i) std::memcpy(rgb + 3 * i, rgba + 4 * i, 4);
  std::memcpy(rgb + 3 * (n - 1), rgba + 4 * (n - 1), 3);
}

// The image as the filters see it: rows of row_bytes in the PNG's layout, read from rows of
// pixel_row_bytes, the same rows or, for RGBA pixels written as RGB, rows with their alpha.
struct Image {
  const std::uint8_t* pixels;
  std::uint32_t height;
  std::size_t bpp;
  std::size_t row_bytes;
  std::size_t pixel_row_bytes;

  // A filtered row: the filter byte and the row.
  [[nodiscard]] std::size_t stride() const { return row_bytes + 1; }
  [[nodiscard]] std::size_t rows_per_batch() const {
    return std::max<std::size_t>(1, kBatchBytes / stride());
  }
  [[nodiscard]] bool drops_alpha() const { return pixel_row_bytes != row_bytes; }
  [[nodiscard]] const std::uint8_t* pixel_row(std::uint32_t y) const {
    return pixels + std::size_t{y} * pixel_row_bytes;
  }
};

// Filters the rows of one image on one thread. Rows that drop their alpha are converted into
// two buffers of one row each, the row being filtered and the one above it, so the image is never
// copied whole.
class ImageFilter {
 public:
  explicit ImageFilter(const Image& image) : image_(image), filter_(image.row_bytes, image.bpp) {
    if (image.drops_alpha()) {
      for (auto& row : rows_) row.resize(image.row_bytes);
    }
  }

  // Filters rows y0 to y1 - 1 into out, stride bytes each.
  void filter_rows(std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
    for (std::uint32_t y = y0; y < y1; ++y, out += image_.stride()) {
      const std::uint8_t* above = y == 0 ? nullptr : row(y - 1);
      filter_.filter(row(y), above, out);
    }
  }

 private:
  // Row y in the PNG's layout. Rows are asked for as y - 1 then y, going down: the buffer not
  // asked for last is the one to overwrite, and each row is converted once per run of rows.
  const std::uint8_t* row(std::uint32_t y) {
    if (!image_.drops_alpha()) return image_.pixel_row(y);
    for (unsigned i = 0; i < 2; ++i) {
      if (held_[i] == y) {
        spare_ = 1 - i;
        return rows_[i].data();
      }
    }
    const unsigned i = spare_;
    drop_alpha(image_.pixel_row(y), image_.row_bytes / 3, rows_[i].data());
    held_[i] = y;
    spare_ = 1 - i;
    return rows_[i].data();
  }

  const Image& image_;
  RowFilter filter_;
  std::array<std::vector<std::uint8_t>, 2> rows_;
  std::array<std::uint32_t, 2> held_ = {UINT32_MAX, UINT32_MAX};  // the row each buffer holds
  unsigned spare_ = 0;                                            // the buffer to overwrite next
};

// The whole image as one zlib stream, on the calling thread.
std::expected<void, std::string> deflate_whole(const Image& image, Compression compression,
                                               std::vector<std::uint8_t>& out) {
  Deflater zlib;
  if (auto r = zlib.open(compression, /*raw=*/false); !r) return r;
  ImageFilter filter(image);
  const std::size_t rows_per_batch = image.rows_per_batch();
  std::vector<std::uint8_t> batch(rows_per_batch * image.stride());
  for (std::uint32_t y = 0; y < image.height;) {
    const auto rows =
        static_cast<std::uint32_t>(std::min<std::size_t>(rows_per_batch, image.height - y));
    filter.filter_rows(y, y + rows, batch.data());
    y += rows;
    auto w = zlib.write(std::span(batch).first(rows * image.stride()), out,
                        y == image.height ? Z_FINISH : Z_NO_FLUSH);
    if (!w) return w;
  }
  return {};
}

// One band of a banded stream: its rows as raw deflate ending on a byte boundary (the last band
// ends the stream), and the checksums that join the bands.
struct Band {
  std::expected<void, std::string> result;
  unsigned seat = 0;       // the thread that deflated it
  std::size_t offset = 0;  // where its bytes start in that thread's output
  std::size_t length = 0;
  std::uint32_t adler = 1;  // Adler-32 of the band's filtered rows
  std::uint32_t crc = 0;    // CRC-32 of its deflated bytes
  std::size_t filtered_bytes = 0;
};

// What one thread keeps from one band to the next. Bands append their bytes to the thread's
// output, so that the calling thread's bands go straight into the PNG.
struct BandWorkspace {
  BandWorkspace(const Image& image, std::vector<std::uint8_t>& output)
      : filter(image),
        window_rows((kWindowBytes + image.stride() - 1) / image.stride()),
        batch(std::max(image.rows_per_batch(), window_rows) * image.stride()),
        output(output) {}

  Deflater deflater;
  ImageFilter filter;
  std::size_t window_rows;  // the rows that hold the last 32 KiB before a band
  std::vector<std::uint8_t> batch;
  std::vector<std::uint8_t>& output;
};

std::expected<void, std::string> deflate_band(const Image& image, std::uint32_t y0,
                                              std::uint32_t y1, BandWorkspace& work, Band& band) {
  if (auto r = work.deflater.open(Compression::Level6, /*raw=*/true); !r) return r;
  const std::size_t stride = image.stride();
  if (y0 > 0) {
    // The last 32 KiB of the rows before the band fill the window, so that matches reach back
    // across the band's edge as they would in one stream. Rows filter from their own pixels and
    // the row above, so the band filters them itself.
    const auto from = static_cast<std::uint32_t>(y0 - std::min<std::size_t>(y0, work.window_rows));
    work.filter.filter_rows(from, y0, work.batch.data());
    const std::size_t have = (y0 - from) * stride;
    const std::size_t n = std::min(have, kWindowBytes);
    if (auto r = work.deflater.set_dictionary(std::span(work.batch).subspan(have - n, n)); !r)
      return r;
  }
  band.offset = work.output.size();
  band.filtered_bytes = (y1 - y0) * stride;
  const std::size_t rows_per_batch = image.rows_per_batch();
  std::uint32_t adler = 1;
  for (std::uint32_t y = y0; y < y1;) {
    const auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(rows_per_batch, y1 - y));
    work.filter.filter_rows(y, y + rows, work.batch.data());
    y += rows;
    const auto filtered = std::span(work.batch).first(rows * stride);
    adler = detail::adler32(adler, filtered);
    const int flush = y < y1 ? Z_NO_FLUSH : y1 == image.height ? Z_FINISH : Z_SYNC_FLUSH;
    if (auto w = work.deflater.write(filtered, work.output, flush); !w) return w;
  }
  band.length = work.output.size() - band.offset;
  band.adler = adler;
  band.crc = crc(0, work.output.data() + band.offset, band.length);
  return {};
}

// Appends the image as bands of rows_per_band rows, deflated at level 6 on the calling thread
// and up to max_threads - 1 workers of the shared pool and joined behind one zlib header, with
// the Adler-32 of the whole. out ends with the IDAT chunk's length and type; gives the CRC of
// the type and the stream.
std::expected<std::uint32_t, std::string> deflate_banded(const Image& image,
                                                         std::uint32_t rows_per_band,
                                                         unsigned max_threads,
                                                         std::vector<std::uint8_t>& out) {
  out.insert(out.end(), {0x78, 0x9c});  // deflate, 32 KiB window, level 6, no preset dictionary
  const std::size_t stream_at = out.size() - 2;
  std::uint32_t idat_crc = crc(0, out.data() + stream_at - 4, 6);

  const std::uint32_t bands = (image.height - 1) / rows_per_band + 1;
  std::vector<Band> parts(bands);
  worker_pool::Pool& pool = worker_pool::shared();
  const unsigned helpers = std::min(max_threads > 0 ? max_threads - 1 : 0, pool.threads());
  std::vector<std::vector<std::uint8_t>> outputs(helpers);            // seats 1 and up
  std::vector<std::optional<BandWorkspace>> workspaces(helpers + 1);  // one per seat
  pool.run(bands, helpers, [&](std::uint32_t b, unsigned seat) {
    auto& work = workspaces[seat];
    if (!work) work.emplace(image, seat == 0 ? out : outputs[seat - 1]);
    const std::uint32_t y0 = b * rows_per_band;
    const std::uint32_t y1 = b + 1 == bands ? image.height : y0 + rows_per_band;
    parts[b].seat = seat;
    parts[b].result = deflate_band(image, y0, y1, *work, parts[b]);
  });

  std::size_t length = 0;
  for (const Band& band : parts) {
    if (!band.result) return std::unexpected(band.result.error());
    length += band.length;
  }
  // The calling thread's bands lie in out in their order, each no further on than its place in
  // the stream. Going from the last band back, each of them moves up to its place and the
  // workers' bands are copied into the gaps, without a second copy of the stream.
  out.resize(stream_at + 2 + length);
  std::size_t end = out.size();
  for (auto band = parts.rbegin(); band != parts.rend(); ++band) {
    end -= band->length;
    const std::uint8_t* from =
        (band->seat == 0 ? out.data() : outputs[band->seat - 1].data()) + band->offset;
    std::memmove(out.data() + end, from, band->length);
  }
  uLong adler = adler32_z(0, nullptr, 0);
  for (const Band& band : parts) {
    idat_crc = static_cast<std::uint32_t>(
        crc32_combine(idat_crc, band.crc, static_cast<z_off_t>(band.length)));
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filtered_bytes));
  }
  append_u32(out, static_cast<std::uint32_t>(adler));
  return crc(idat_crc, out.data() + out.size() - 4, 4);
}

}  // namespace

bool all_opaque(std::span<const std::uint8_t> rgba) noexcept {
  std::size_t n = rgba.size() / 4;
  const std::uint8_t* p = rgba.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_and_si128(load(p + 4 * i), alpha);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(v, alpha)) != 0xffff) return false;
  }
#endif
  for (; i < n; ++i) {
    if (p[4 * i + 3] != 255) return false;
  }
  return true;
}

std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
  drop_alpha(rgba.data(), rgba.size() / 4, rgb.data());
  return rgb;
}

namespace detail {

std::uint32_t adler32(std::uint32_t adler, std::span<const std::uint8_t> data) noexcept {
#if defined(__SSE2__)
  // Per run of up to 1024 blocks of 16 bytes: s1 grows by the bytes' sum; s2 by 16 * s1 per
  // block, 16 times the sums of the blocks before each block, and each block's bytes weighted
  // 16 down to 1. No 32-bit lane overflows within a run; the totals are reduced in 64 bits.
  constexpr std::uint32_t kBase = 65521;
  std::uint64_t s1 = adler & 0xffff, s2 = adler >> 16;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  const __m128i zero = _mm_setzero_si128();
  const __m128i first_half = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i second_half = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  auto total = [](__m128i v) {
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  };
  while (n >= 16) {
    const std::size_t blocks = std::min<std::size_t>(n / 16, 1024);
    __m128i sum = zero, before = zero, weighted = zero;
    for (std::size_t b = 0; b < blocks; ++b, p += 16) {
      const __m128i v = load(p);
      before = _mm_add_epi32(before, sum);
      sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), first_half));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), second_half));
    }
    n -= blocks * 16;
    s2 = (s2 + 16 * blocks * s1 + 16 * total(before) + total(weighted)) % kBase;
    s1 = (s1 + total(sum)) % kBase;
  }
  for (; n > 0; --n, ++p) {
    s1 += *p;
    s2 += s1;
  }
  return static_cast<std::uint32_t>((s2 % kBase) << 16 | (s1 % kBase));
#else
  return static_cast<std::uint32_t>(adler32_z(adler, data.data(), data.size()));
#endif
}

std::expected<std::vector<std::uint8_t>, std::string> encode_tuned(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    ColorType color, Compression compression, const Tuning& tuning, Layout layout) {
  if (width == 0 || height == 0) return std::unexpected("image width or height is zero");
  if (width > kMaxDimension || height > kMaxDimension)
    return std::unexpected("image width or height exceeds 2^31 - 1");
  const std::size_t bpp = color == ColorType::Rgb ? 3 : 4;
  const std::size_t pixel_bytes = layout == Layout::RgbaDroppingAlpha ? 4 : bpp;
  std::size_t row_bytes = 0, pixel_row_bytes = 0, total = 0;
  if (__builtin_mul_overflow(std::size_t{width}, bpp, &row_bytes) ||
      __builtin_mul_overflow(std::size_t{width}, pixel_bytes, &pixel_row_bytes) ||
      __builtin_mul_overflow(pixel_row_bytes, std::size_t{height}, &total) ||
      pixel_row_bytes + 1 > std::numeric_limits<std::size_t>::max() / 2)
    return std::unexpected("image too large");
  if (pixels.size() != total)
    return std::unexpected("pixel buffer length does not match the image size");
  const Image image{pixels.data(), height, bpp, row_bytes, pixel_row_bytes};

  std::vector<std::uint8_t> out;
  out.reserve(row_bytes * height / 4 + 1024);
  out.insert(out.end(), kSignature.begin(), kSignature.end());
  std::uint8_t ihdr[13];
  put_u32(ihdr, width);
  put_u32(ihdr + 4, height);
  ihdr[8] = 8;                                 // bits per sample
  ihdr[9] = static_cast<std::uint8_t>(color);  // colour type
  ihdr[10] = 0;                                // deflate
  ihdr[11] = 0;                                // adaptive filtering
  ihdr[12] = 0;                                // no interlace
  append_chunk(out, "IHDR", ihdr);

  // The IDAT's length is filled in once the stream is complete.
  const std::size_t idat_at = out.size();
  out.insert(out.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T'});

  // Level 6 images larger than a tile are deflated band by band, on several threads; the bands
  // depend on the image size only, so the bytes never depend on the thread count. Tiles and
  // small images stay one stream on the calling thread, and direct mode's fastest images keep
  // the single stream its bytes are agreed on.
  const auto rows_per_band =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(kBandBytes / image.stride(), 1, height));
  const bool banded = compression == Compression::Level6 && rows_per_band < height &&
                      image.stride() * height > kBandedAbove && !tuning.whole_stream;
  std::uint32_t idat_crc = 0;
  if (banded) {
    auto stream_crc = deflate_banded(image, rows_per_band, tuning.max_threads, out);
    if (!stream_crc) return std::unexpected(stream_crc.error());
    idat_crc = *stream_crc;
  } else {
    if (auto w = deflate_whole(image, compression, out); !w) return std::unexpected(w.error());
    idat_crc = crc(0, out.data() + idat_at + 4, out.size() - idat_at - 4);
  }

  const std::uint64_t idat_len = out.size() - idat_at - 8;
  if (idat_len > tuning.max_idat_length) {
    split_idat(out, idat_at, tuning.max_idat_length);
  } else {
    put_u32(out.data() + idat_at, static_cast<std::uint32_t>(idat_len));
    append_u32(out, idat_crc);
  }
  append_chunk(out, "IEND", {});
  return out;
}

}  // namespace detail

std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const std::uint8_t> pixels,
                                                             std::uint32_t width,
                                                             std::uint32_t height, ColorType color,
                                                             Compression compression) {
  return detail::encode_tuned(pixels, width, height, color, compression, detail::Tuning{});
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_as_rgb(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    Compression compression) {
  return detail::encode_tuned(rgba, width, height, ColorType::Rgb, compression, detail::Tuning{},
                              detail::Layout::RgbaDroppingAlpha);
}

}  // namespace kesu::device_link::png
