#include "base/url/percent.h"

namespace kesu::base::url {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when the bytes there start
// an ill-formed one; `bad_len` then gets the length of its maximal ill-formed prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    bad_len = k + 1;
  }
  return need;
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view input, const EncodeSet& set,
                            bool space_as_plus) {
  for (char ch : input) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (space_as_plus && ch == ' ') {
      out += '+';
    } else if (set.contains(b)) {
      out += '%';
      out += kHexUpper[b >> 4];
      out += kHexUpper[b & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view input) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t n = utf8_sequence(input, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t n = utf8_sequence(input, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(input, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace kesu::base::url
