#include "device-link/frames/png.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kesu::device_link::png {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::uint32_t kMaxDimension = 0x7fffffff;  // the format's limit on width and height
constexpr std::size_t kBatchBytes = 128 * 1024;       // filtered rows handed to deflate at once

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
    case Compression::Fastest: return {Z_BEST_SPEED, 8, Z_DEFAULT_STRATEGY};
    case Compression::Level6: break;
  }
  // Filtered image rows compress better and faster when short matches give way to literals.
  return {6, 8, Z_FILTERED};
}

class ZlibStream {
 public:
  ZlibStream() = default;
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  ~ZlibStream() {
    if (open_) deflateEnd(&z_);
  }

  [[nodiscard]] std::expected<void, std::string> open(Compression compression) {
    auto s = deflate_settings(compression);
    int rc = deflateInit2(&z_, s.level, Z_DEFLATED, 15, s.mem_level, s.strategy);
    if (rc != Z_OK) return std::unexpected(error_text("deflate init", rc));
    open_ = true;
    return {};
  }

  // Appends the compressed form of in to out; finish ends the stream.
  [[nodiscard]] std::expected<void, std::string> write(std::span<const std::uint8_t> in,
                                                       std::vector<std::uint8_t>& out,
                                                       bool finish) {
    // zlib counts input in 32 bits; a single very wide row goes in several pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    do {
      const std::size_t n = std::min(in.size(), kPiece);
      if (auto r = write_piece(in.first(n), out, finish && n == in.size()); !r) return r;
      in = in.subspan(n);
    } while (!in.empty());
    return {};
  }

 private:
  std::expected<void, std::string> write_piece(std::span<const std::uint8_t> in,
                                               std::vector<std::uint8_t>& out, bool finish) {
    z_.next_in = in.data();
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      std::size_t at = out.size();
      if (out.capacity() - at < 16 * 1024) out.reserve(std::max(out.capacity() * 2, at + 65536));
      std::size_t room = std::min<std::size_t>(out.capacity() - at, 256 * 1024);
      out.resize(at + room);
      z_.next_out = out.data() + at;
      z_.avail_out = static_cast<uInt>(room);
      int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      out.resize(at + room - z_.avail_out);
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(error_text("deflate", rc));
      if (!finish && z_.avail_in == 0 && z_.avail_out != 0) return {};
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

inline std::uint32_t abs_signed(std::uint8_t v) { return v < 128 ? v : 256u - v; }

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
    __m128i lo = predict(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                         _mm_unpacklo_epi8(c, zero));
    __m128i hi = predict(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                         _mm_unpackhi_epi8(c, zero));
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
  std::size_t n = rgba.size() / 4;
  std::vector<std::uint8_t> rgb(n * 3);
  const std::uint8_t* s = rgba.data();
  std::uint8_t* d = rgb.data();
  for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
  return rgb;
}

namespace detail {

std::expected<std::vector<std::uint8_t>, std::string> encode_with_chunk_limit(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    ColorType color, Compression compression, std::uint64_t max_idat_length) {
  if (width == 0 || height == 0) return std::unexpected("image width or height is zero");
  if (width > kMaxDimension || height > kMaxDimension)
    return std::unexpected("image width or height exceeds 2^31 - 1");
  std::size_t bpp = color == ColorType::Rgb ? 3 : 4;
  std::size_t row_bytes = 0, total = 0;
  if (__builtin_mul_overflow(std::size_t{width}, bpp, &row_bytes) ||
      __builtin_mul_overflow(row_bytes, std::size_t{height}, &total) ||
      row_bytes + 1 > std::numeric_limits<std::size_t>::max() / 2)
    return std::unexpected("image too large");
  if (pixels.size() != total) return std::unexpected("pixel buffer length does not match the image size");

  ZlibStream zlib;
  if (auto r = zlib.open(compression); !r) return std::unexpected(r.error());

  std::vector<std::uint8_t> out;
  out.reserve(total / 4 + 1024);
  out.insert(out.end(), kSignature.begin(), kSignature.end());
  std::uint8_t ihdr[13];
  put_u32(ihdr, width);
  put_u32(ihdr + 4, height);
  ihdr[8] = 8;                                  // bits per sample
  ihdr[9] = static_cast<std::uint8_t>(color);   // colour type
  ihdr[10] = 0;                                 // deflate
  ihdr[11] = 0;                                 // adaptive filtering
  ihdr[12] = 0;                                 // no interlace
  append_chunk(out, "IHDR", ihdr);

  // The IDAT's length is filled in once the stream is complete.
  std::size_t idat_at = out.size();
  out.insert(out.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T'});

  RowFilter filter(row_bytes, bpp);
  std::size_t rows_per_batch = std::max<std::size_t>(1, kBatchBytes / (row_bytes + 1));
  std::vector<std::uint8_t> batch(rows_per_batch * (row_bytes + 1));
  const std::uint8_t* prev = nullptr;
  for (std::uint32_t y = 0; y < height;) {
    std::size_t rows = std::min<std::size_t>(rows_per_batch, height - y);
    for (std::size_t r = 0; r < rows; ++r, ++y) {
      const std::uint8_t* cur = pixels.data() + std::size_t{y} * row_bytes;
      filter.filter(cur, prev, batch.data() + r * (row_bytes + 1));
      prev = cur;
    }
    bool last = y == height;
    auto w = zlib.write(std::span(batch).first(rows * (row_bytes + 1)), out, last);
    if (!w) return std::unexpected(w.error());
  }

  std::uint64_t idat_len = out.size() - idat_at - 8;
  if (idat_len > max_idat_length) {
    split_idat(out, idat_at, max_idat_length);
  } else {
    put_u32(out.data() + idat_at, static_cast<std::uint32_t>(idat_len));
    append_u32(out, crc(0, out.data() + idat_at + 4, idat_len + 4));
  }
  append_chunk(out, "IEND", {});
  return out;
}

}  // namespace detail

std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const std::uint8_t> pixels,
                                                             std::uint32_t width,
                                                             std::uint32_t height, ColorType color,
                                                             Compression compression) {
  return detail::encode_with_chunk_limit(pixels, width, height, color, compression,
                                         kMaxChunkLength);
}

}  // namespace kesu::device_link::png
