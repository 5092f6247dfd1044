// Strict Base64 in the two forms the system uses.
//
// Standard: the "+/" alphabet with canonical "=" padding (frame images).
// URL-safe: the "-_" alphabet without padding (remote-control keys, pre-shared keys, tokens).
// Both decoders refuse any byte outside their alphabet (white space included), a length that
// cannot come from the encoder, and non-zero bits left over in the last character, so every
// decoded value has exactly one text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace kesu::base::base64 {

[[nodiscard]] std::string encode_standard(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode_url(std::span<const std::uint8_t> bytes);
// Appends to out instead of returning a new text (one pass over large frames).
void append_standard(std::string& out, std::span<const std::uint8_t> bytes);

[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_standard(std::string_view text);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);
// Appends the decoding of a standard text to out (one buffer for many images); on refusal out
// keeps its previous content and false is returned.
[[nodiscard]] bool append_decoded_standard(std::vector<std::uint8_t>& out, std::string_view text);
// For secrets: the result never lives outside a wiping buffer.
[[nodiscard]] std::optional<SecretBytes> decode_url_secret(std::string_view text);
[[nodiscard]] SecretString encode_url_secret(std::span<const std::uint8_t> bytes);

// Lengths of encoded texts.
constexpr std::size_t standard_length(std::size_t n) { return (n + 2) / 3 * 4; }
constexpr std::size_t url_length(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

}  // namespace kesu::base::base64
