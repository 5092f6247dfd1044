#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace kesu::base::text {
namespace {

struct Lead {
  std::size_t length;  // 0: not a lead byte
  std::uint8_t second_low;
  std::uint8_t second_high;
};

// The well-formed byte sequences table of the Unicode standard (Table 3-7): the lead byte fixes
// the length and the range of the second byte; later bytes are 80..BF.
constexpr Lead lead_of(std::uint8_t b) noexcept {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

constexpr bool is_continuation(std::uint8_t b) noexcept {
  return (b & 0xC0) == 0x80;
}

// Length of the well-formed sequence at bytes[at], or the length of its maximal ill-formed
// subpart as a negative number (at least one byte).
std::ptrdiff_t scan(std::string_view bytes, std::size_t at) noexcept {
  auto b = static_cast<std::uint8_t>(bytes[at]);
  Lead lead = lead_of(b);
  if (lead.length == 1) return 1;
  if (lead.length == 0) return -1;
  std::size_t i = at + 1;
  if (i >= bytes.size()) return -1;
  auto second = static_cast<std::uint8_t>(bytes[i]);
  if (second < lead.second_low || second > lead.second_high) return -1;
  for (++i; i < at + lead.length; ++i) {
    if (i >= bytes.size() || !is_continuation(static_cast<std::uint8_t>(bytes[i]))) {
      return -static_cast<std::ptrdiff_t>(i - at);
    }
  }
  return static_cast<std::ptrdiff_t>(lead.length);
}

char32_t scalar_of(std::string_view bytes, std::size_t at, std::size_t length) noexcept {
  auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[at + i]));
  };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
             (byte(3) & 0x3F);
  }
}

}  // namespace

std::optional<DecodedScalar> decode_first(std::string_view bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  std::ptrdiff_t n = scan(bytes, 0);
  if (n < 0) return std::nullopt;
  auto length = static_cast<std::size_t>(n);
  return DecodedScalar{scalar_of(bytes, 0, length), length};
}

std::size_t encode_utf8(char32_t c, char (&out)[4]) noexcept {
  if (!is_scalar_value(c)) c = 0xFFFD;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, encode_utf8(c, bytes));
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::ptrdiff_t n = scan(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty()) {
    auto first = decode_first(text);
    if (!first || !is_white_space(first->scalar)) break;
    text.remove_prefix(first->length);
  }
  return trim_end(text);
}

std::string_view trim_end(std::string_view text) noexcept {
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           is_continuation(static_cast<std::uint8_t>(text[start]))) {
      --start;
    }
    auto last = decode_first(text.substr(start));
    if (!last || start + last->length != text.size() || !is_white_space(last->scalar)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, at = 0;
  bool in_piece = false;
  while (at < text.size()) {
    auto scalar = decode_first(text.substr(at));
    const std::size_t length = scalar ? scalar->length : 1;
    if (scalar && is_white_space(scalar->scalar)) {
      if (in_piece) pieces.push_back(text.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      start = at;
      in_piece = true;
    }
    at += length;
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

void ascii_lower_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  std::transform(text.begin(), text.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out;
  ascii_lower_into(text, out);
  return out;
}

std::size_t count_scalars(std::string_view text) noexcept {
  std::size_t count = 0;
  for (char c : text) count += !is_continuation(static_cast<std::uint8_t>(c));
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t max_scalars) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<std::uint8_t>(text[i]))) continue;
    if (seen == max_scalars) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<std::uint8_t>(text[end]))) --end;
  return text.substr(0, end);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::ptrdiff_t n = scan(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace kesu::base::text
