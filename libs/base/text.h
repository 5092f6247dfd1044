// UTF-8 text helpers shared by every module that takes text from outside.
//
// All functions take bytes in a std::string_view. Those that speak of characters assume valid
// UTF-8 unless they say otherwise; check outside text with is_valid_utf8 first, or turn it into
// valid text with decode_utf8_lossy.
//
//   if (!kesu::base::text::is_valid_utf8(name)) return std::unexpected("invalid_name");
//   auto shown = kesu::base::text::cut_at_char_boundary(name, 80);
//   auto word = kesu::base::text::trim(line);            // Unicode White_Space on both ends
//   for (auto term : kesu::base::text::split_white_space(query)) use(ascii_lower(term));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::base::text {

// True for the 25 code points with the Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True for code points 0..0x10FFFF other than the surrogates U+D800..U+DFFF.
[[nodiscard]] constexpr bool is_scalar_value(char32_t c) noexcept {
  return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

struct DecodedScalar {
  char32_t scalar;
  std::size_t length;  // bytes taken, 1 to 4
};

// The scalar that a well-formed UTF-8 sequence at the start of bytes encodes, or none when the
// bytes are empty or do not start with one (overlong forms and surrogates are not well formed).
[[nodiscard]] std::optional<DecodedScalar> decode_first(std::string_view bytes) noexcept;

// The UTF-8 form of a scalar value (anything else becomes U+FFFD) in out; gives its length, 1 to 4.
[[nodiscard]] std::size_t encode_utf8(char32_t scalar, char (&out)[4]) noexcept;
// Appends the UTF-8 form of a scalar value; anything else becomes U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

// Strict check: well-formed UTF-8 as the Unicode standard defines it.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Removes White_Space characters from both ends. Bytes that are not well-formed UTF-8 stop the
// trimming on their side and are kept.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
// The same on the end only.
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;

// The pieces of text between runs of White_Space characters (none for blank text); like trim,
// bytes that are not well-formed UTF-8 count as part of a piece.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

// A copy with A to Z made lower case; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// The same into `out`, whose content it replaces (its buffer is reused).
void ascii_lower_into(std::string_view text, std::string& out);

// Number of Unicode scalar values of valid UTF-8 text (bytes that are not continuation bytes).
[[nodiscard]] std::size_t count_scalars(std::string_view text) noexcept;

// The first max_scalars Unicode scalar values of valid UTF-8 text (the whole text when it has no
// more).
[[nodiscard]] std::string_view first_scalars(std::string_view text,
                                             std::size_t max_scalars) noexcept;

// The longest prefix of valid UTF-8 text that is at most max_bytes long and ends at a character
// boundary (the whole text when it fits).
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view text,
                                                    std::size_t max_bytes) noexcept;

// Decodes bytes as UTF-8, replacing each maximal subpart of an ill-formed sequence with U+FFFD
// (the practice of the Unicode standard and of the WHATWG Encoding standard): a lead byte and the
// continuation bytes that could still belong to it become one U+FFFD, and the byte that broke the
// sequence is read again as the start of the next one.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace kesu::base::text
