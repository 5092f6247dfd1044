// Plugins the user makes without writing files: a companion showing a picture of their choice,
// and a theme from a base look, an accent colour, an optional background picture, a tint and a
// blur. Both are written under a fresh "user.<prefix>-<milliseconds>" id (write_user_plugin).
//
//   auto picture = read_picture("/home/me/cat.PNG");   // {"picture.png", bytes} or a code
//   auto made = create_companion_from_picture(plugins_dir, "小猫", "/home/me/cat.PNG", true);
//   auto theme = create_theme_plugin(plugins_dir, "夜", "velmor", "#7a5cff", std::nullopt, 40, 12);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/plugins/folders.h"

namespace kesu::desktop_shell::plugins {

// The plugin scheme serves no larger file, so a larger picture could never show.
inline constexpr std::size_t kMaxPictureBytes = 33554432;

// "picture." + the lower-cased extension (png, jpg, jpeg, gif, bmp, webp) and the bytes as they
// are. "plugin_picture_type_invalid" for another name; "plugin_picture_unreadable" for a link,
// anything but a regular file (a pipe is refused without waiting), more than 32 MiB, or a
// failed read.
[[nodiscard]] std::expected<PluginFile, std::string> read_picture(
    const std::filesystem::path& path);

// The picture companion's page: the template with the picture's name and the fit word ("whole"
// or "round") put in.
[[nodiscard]] std::string picture_companion_page(std::string_view picture_name, bool whole);

[[nodiscard]] std::expected<Manifest, std::string> create_companion_from_picture(
    const std::filesystem::path& plugins_dir, std::string_view name,
    const std::filesystem::path& picture, bool whole);

[[nodiscard]] std::expected<Manifest, std::string> create_theme_plugin(
    const std::filesystem::path& plugins_dir, std::string_view name, std::string_view base,
    const std::optional<std::string>& accent, const std::optional<std::filesystem::path>& picture,
    std::uint8_t tint, std::uint8_t blur);

}  // namespace kesu::desktop_shell::plugins
