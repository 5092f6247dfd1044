// The plugin id rule, shared by the desktop shell (which names plugin folders after their ids)
// and the device agent (which reads those folders): an id is safe as one path component.
//
//   if (!kesu::device_link::is_valid_plugin_id(id)) return std::nullopt;   // before any path
//   auto folder = plugins_dir / id;
//
// 1 to 64 bytes; the first a lower-case ASCII letter or a digit; every byte a lower-case letter,
// a digit, "-" or "."; never "..". So an id is never ".", "..", a hidden name or a path.
#pragma once

#include <string_view>

namespace kesu::device_link {

[[nodiscard]] bool is_valid_plugin_id(std::string_view id) noexcept;

}  // namespace kesu::device_link
