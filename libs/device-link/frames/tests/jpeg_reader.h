// A small, independent baseline JPEG reader for the encoder's tests: splits a file into its
// marker segments and restart intervals and Huffman-decodes every block to quantised levels
// (no inverse DCT), recording how each block ended so the tests can check the entropy coding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kesu::device_link::jpeg::testing {

struct Segment {
  std::uint8_t marker = 0;         // second marker byte, e.g. 0xDB
  std::vector<std::uint8_t> body;  // after the length field
};

struct ParsedFile {
  std::vector<Segment> segments;                     // APP0 .. SOS, in file order
  std::vector<std::vector<std::uint8_t>> intervals;  // entropy-coded data, unstuffed, split at RSTn
  std::vector<std::uint8_t> restart_markers;         // 0xD0 .. 0xD7 in order
  std::string error;                                 // empty when the layout is sound

  const Segment* find(std::uint8_t marker, std::size_t nth = 0) const {
    for (const auto& s : segments) {
      if (s.marker == marker && nth-- == 0) return &s;
    }
    return nullptr;
  }
};

inline std::uint32_t be16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}

inline ParsedFile parse_file(const std::vector<std::uint8_t>& f) {
  ParsedFile out;
  if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) return out.error = "no SOI", out;
  std::size_t pos = 2;
  for (;;) {
    if (pos + 4 > f.size() || f[pos] != 0xFF) return out.error = "bad marker", out;
    const std::uint8_t marker = f[pos + 1];
    const std::uint32_t len = be16(&f[pos + 2]);
    if (len < 2 || pos + 2 + len > f.size()) return out.error = "bad length", out;
    out.segments.push_back(
        {marker,
         {f.begin() + static_cast<long>(pos) + 4, f.begin() + static_cast<long>(pos + 2 + len)}});
    pos += 2 + len;
    if (marker == 0xDA) break;
  }
  out.intervals.emplace_back();
  while (pos < f.size()) {
    if (f[pos] != 0xFF) {
      out.intervals.back().push_back(f[pos++]);
      continue;
    }
    if (pos + 1 >= f.size()) return out.error = "truncated", out;
    const std::uint8_t next = f[pos + 1];
    pos += 2;
    if (next == 0x00) {
      out.intervals.back().push_back(0xFF);
    } else if (next >= 0xD0 && next <= 0xD7) {
      out.restart_markers.push_back(next);
      out.intervals.emplace_back();
    } else if (next == 0xD9) {
      if (pos != f.size()) out.error = "bytes after EOI";
      return out;
    } else {
      return out.error = "unexpected marker in scan", out;
    }
  }
  out.error = "no EOI";
  return out;
}

struct DecodedBlock {
  int component = 0;                     // 0 Y, 1 Cb, 2 Cr
  std::vector<int> levels;               // 64 levels, zigzag order, DC absolute
  std::vector<std::uint8_t> ac_symbols;  // AC run/size symbols in order, 0xF0 = ZRL, 0x00 = EOB
};

struct DecodedImage {
  std::uint32_t width = 0, height = 0;
  std::uint8_t luma_sampling = 0;
  std::uint32_t restart_interval = 0;
  std::vector<DecodedBlock> blocks;  // in coding order
  std::string error;
};

class BitReader {
 public:
  explicit BitReader(const std::vector<std::uint8_t>& d) : d_(d) {}
  std::optional<int> bit() {
    if (pos_ >= d_.size() * 8) return std::nullopt;
    const int b = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::optional<int> bits(unsigned n) {
    int v = 0;
    for (unsigned i = 0; i < n; ++i) {
      auto b = bit();
      if (!b) return std::nullopt;
      v = (v << 1) | *b;
    }
    return v;
  }
  // The rest of the data is fewer than 8 bits, all ones.
  bool only_padding_left() {
    if (d_.size() * 8 - pos_ >= 8) return false;
    while (auto b = bit()) {
      if (*b != 1) return false;
    }
    return true;
  }

 private:
  const std::vector<std::uint8_t>& d_;
  std::size_t pos_ = 0;
};

// The decoding procedure of T.81 F.2.2.3: per code length the smallest and largest code.
struct HuffmanDecoder {
  std::int32_t min_code[17] = {}, max_code[17] = {}, first_index[17] = {};
  std::vector<std::uint8_t> values;
  HuffmanDecoder() = default;
  HuffmanDecoder(const std::uint8_t* counts, const std::uint8_t* vals) {
    std::int32_t code = 0, k = 0;
    for (unsigned len = 1; len <= 16; ++len) {
      first_index[len] = k;
      min_code[len] = code;
      code += counts[len - 1];
      k += counts[len - 1];
      max_code[len] = counts[len - 1] ? code - 1 : -1;
      code <<= 1;
    }
    values.assign(vals, vals + k);
  }
  std::optional<std::uint8_t> decode(BitReader& r) const {
    std::int32_t code = 0;
    for (unsigned len = 1; len <= 16; ++len) {
      auto b = r.bit();
      if (!b) return std::nullopt;
      code = (code << 1) | *b;
      if (code <= max_code[len])
        return values[static_cast<std::size_t>(first_index[len] + code - min_code[len])];
    }
    return std::nullopt;
  }
};

inline int extend(int v, unsigned s) {
  return s == 0 ? 0 : (v < (1 << (s - 1)) ? v - (1 << s) + 1 : v);
}

inline DecodedImage decode_levels(const ParsedFile& file) {
  DecodedImage img;
  std::map<std::uint8_t, HuffmanDecoder> by_id;  // class << 4 | id
  for (const auto& s : file.segments) {
    if (s.marker == 0xC4) {
      std::size_t p = 0;
      while (p < s.body.size()) {
        const std::uint8_t id = s.body[p];
        const std::uint8_t* counts = &s.body[p + 1];
        std::size_t n = 0;
        for (unsigned len = 0; len < 16; ++len) n += counts[len];
        by_id[id] = HuffmanDecoder(counts, &s.body[p + 17]);
        p += 17 + n;
      }
    } else if (s.marker == 0xC0) {
      img.height = be16(&s.body[1]);
      img.width = be16(&s.body[3]);
      img.luma_sampling = s.body[7];
    } else if (s.marker == 0xDD) {
      img.restart_interval = be16(&s.body[0]);
    }
  }
  const HuffmanDecoder* dc_tables[2] = {&by_id[0x00], &by_id[0x01]};
  const HuffmanDecoder* ac_tables[2] = {&by_id[0x10], &by_id[0x11]};
  const bool sub = img.luma_sampling == 0x22;
  const std::uint32_t mcu = sub ? 16 : 8;
  const std::uint32_t total = ((img.width + mcu - 1) / mcu) * ((img.height + mcu - 1) / mcu);
  const std::uint32_t per_interval = img.restart_interval ? img.restart_interval : total;
  std::vector<int> layout = sub ? std::vector<int>{0, 0, 0, 0, 1, 2} : std::vector<int>{0, 1, 2};
  std::uint32_t done = 0;
  for (const auto& data : file.intervals) {
    BitReader r(data);
    int pred[3] = {0, 0, 0};
    for (std::uint32_t m = 0; m < per_interval && done < total; ++m, ++done) {
      for (int comp : layout) {
        const int t = comp == 0 ? 0 : 1;
        DecodedBlock b{comp, std::vector<int>(64, 0), {}};
        auto s = dc_tables[t]->decode(r);
        if (!s || *s > 11) return img.error = "bad DC code", img;
        auto v = r.bits(*s);
        if (!v) return img.error = "truncated DC", img;
        pred[comp] += extend(*v, *s);
        b.levels[0] = pred[comp];
        for (unsigned k = 1; k < 64;) {
          auto sym = ac_tables[t]->decode(r);
          if (!sym) return img.error = "bad AC code", img;
          b.ac_symbols.push_back(*sym);
          if (*sym == 0x00) break;
          const unsigned run = *sym >> 4, size = *sym & 15;
          k += run;
          if (size == 0) {
            if (run != 15) return img.error = "bad AC symbol", img;
            ++k;
            continue;
          }
          if (k > 63) return img.error = "AC past the block", img;
          auto bits = r.bits(size);
          if (!bits) return img.error = "truncated AC", img;
          b.levels[k++] = extend(*bits, size);
        }
        img.blocks.push_back(std::move(b));
      }
    }
    if (!r.only_padding_left()) return img.error = "interval does not end in 1-bit padding", img;
  }
  if (done != total) img.error = "too few MCUs";
  return img;
}

}  // namespace kesu::device_link::jpeg::testing
