// The orb panel's remembered place, "window-position.json" in the device's profile folder: the
// bottom-left corner of the panel in screen points (y grows upwards; negative on screens left of
// or below the main screen).
//
//   auto place = read_window_position(profile_dir);     // none: the default place
//   std::string text = encode_window_position(frame.x, frame.y);   // {"x":101,"y":-21}
//
// The file is read whole when it is under 1,024 bytes; anything wrong with it (missing, too
// long, bad JSON, a fraction, a number beyond 32 bits, a repeated or missing coordinate) gives no
// position, silently. Other members are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

inline constexpr std::string_view kWindowPositionFile = "window-position.json";

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const Position&) const = default;

  // The file is used only when shorter than this.
  static constexpr std::size_t kFileBytesLimit = 1024;
};

constexpr auto json_record(json::For<Position>) {
  using T = Position;
  return json::record<T>("Position", json::field("x", &T::x), json::field("y", &T::y))
      .ignore_unknown();
}

// The position in the file's bytes: an object with `x` and `y`, or the array [x, y].
[[nodiscard]] std::optional<Position> load_window_position(std::string_view bytes);

// The position stored in `profile_dir`, or none.
[[nodiscard]] std::optional<Position> read_window_position(
    const std::filesystem::path& profile_dir);

// A coordinate to the nearest whole number (halves away from zero), limited to the signed 32-bit
// range, NaN as 0.
[[nodiscard]] std::int32_t window_coordinate(double v);

// The file's whole text for a panel origin: each coordinate to the nearest whole number (halves
// away from zero), limited to the signed 32-bit range, NaN as 0; compact, no line feed.
[[nodiscard]] std::string encode_window_position(double x, double y);

}  // namespace kesu::desktop_shell
