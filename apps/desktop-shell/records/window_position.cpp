#include "desktop-shell/records/window_position.h"

#include <cmath>
#include <limits>

#include "base/private_file.h"

namespace kesu::desktop_shell {

namespace private_file = base::private_file;

std::int32_t window_coordinate(double v) {
  if (std::isnan(v)) return 0;
  const double rounded = std::round(v);  // halves away from zero
  if (rounded <= std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

std::optional<Position> load_window_position(std::string_view bytes) {
  auto position = json::read<Position>(bytes);
  if (!position) return std::nullopt;
  return *position;
}

std::optional<Position> read_window_position(const std::filesystem::path& profile_dir) {
  // The shell writes this file in place; it is read as it stands, through a link too.
  auto bytes =
      private_file::read_bounded(profile_dir / kWindowPositionFile, Position::kFileBytesLimit - 1,
                                 private_file::Owner::any, private_file::Links::follow);
  if (!bytes) return std::nullopt;
  return load_window_position(*bytes);
}

std::string encode_window_position(double x, double y) {
  return json::utf8_by_construction(
      json::write(Position{window_coordinate(x), window_coordinate(y)}));
}

}  // namespace kesu::desktop_shell
