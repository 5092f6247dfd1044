// Percent-encoding and decoding as browsers do it for URLs and form bodies.
//
// An EncodeSet says which bytes get written as "%XX" (upper-case hex digits). The sets nest as
// the URL Standard defines them: C0 control < fragment, query < special query, path < userinfo
// < component < form. Bytes >= 0x80 are in every set, so the UTF-8 form of any non-ASCII code
// point is always escaped byte by byte.
//
//   std::string out;
//   kesu::base::url::append_percent_encoded(out, "a b", kesu::base::url::kPathSet);  // "a%20b"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesu::base::url {

// One bit per byte value: the byte is percent-encoded when its bit is set.
class EncodeSet {
 public:
  constexpr EncodeSet() = default;
  // The C0 controls and every byte above 0x7E, plus the listed ASCII characters.
  static constexpr EncodeSet c0_control_plus(std::string_view extra) {
    EncodeSet set;
    for (unsigned b = 0; b < 0x20; ++b) set.add(static_cast<std::uint8_t>(b));
    for (unsigned b = 0x7F; b < 0x100; ++b) set.add(static_cast<std::uint8_t>(b));
    for (char c : extra) set.add(static_cast<std::uint8_t>(c));
    return set;
  }
  constexpr EncodeSet plus(std::string_view extra) const {
    EncodeSet set = *this;
    for (char c : extra) set.add(static_cast<std::uint8_t>(c));
    return set;
  }
  constexpr bool contains(std::uint8_t byte) const {
    return (bits_[byte >> 6] >> (byte & 63)) & 1U;
  }

 private:
  constexpr void add(std::uint8_t byte) { bits_[byte >> 6] |= std::uint64_t{1} << (byte & 63); }
  std::array<std::uint64_t, 4> bits_{};
};

inline constexpr EncodeSet kC0ControlSet = EncodeSet::c0_control_plus("");
inline constexpr EncodeSet kFragmentSet = kC0ControlSet.plus(" \"<>`");
inline constexpr EncodeSet kQuerySet = kC0ControlSet.plus(" \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = kQuerySet.plus("'");
inline constexpr EncodeSet kPathSet = kQuerySet.plus("?`{}");
inline constexpr EncodeSet kUserinfoSet = kPathSet.plus("/:;=@[\\]^|");
inline constexpr EncodeSet kComponentSet = kUserinfoSet.plus("$%&+,");
inline constexpr EncodeSet kFormSet = kComponentSet.plus("!'()~");

// Appends `input` to `out`, each byte in `set` written as "%XX". With `space_as_plus` a space
// becomes "+" instead (form bodies).
void append_percent_encoded(std::string& out, std::string_view input, const EncodeSet& set,
                            bool space_as_plus = false);

// "%" followed by two hex digits (either case) becomes that byte; any other "%" stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view input);

}  // namespace kesu::base::url
