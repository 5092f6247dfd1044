// Hexadecimal text: lower-case encoding, a decoder that takes either letter case, and the check
// for the system's digest text (a SHA-256 as exactly 64 lower-case hexadecimal characters;
// a digest with upper-case letters is refused wherever the system checks one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::base::hex {

[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
void append(std::string& out, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// Decodes into a buffer of exactly out.size() bytes; false when text is not 2*out.size() digits.
[[nodiscard]] bool decode_into(std::string_view text, std::span<std::uint8_t> out);
[[nodiscard]] bool is_sha256_digest(std::string_view text) noexcept;

}  // namespace kesu::base::hex
