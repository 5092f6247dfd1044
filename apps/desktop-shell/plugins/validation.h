// The rules a plugin manifest must pass, in one fixed order, and the small text predicates the
// rules and the page-message intake share. The first failing rule's reason code is the answer.
//
//   if (auto bad = validate_manifest(manifest)) return std::unexpected(*bad);  // before writing
//   if (auto bad = validate_theme(theme)) return std::unexpected(*bad);        // a page's theme
//
// Validation only reads the record. Characters are Unicode scalar values of the (valid UTF-8)
// texts the strict reader gave; "blank" means empty once Unicode white space is trimmed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/records/manifest.h"

namespace kesu::desktop_shell::plugins {

// The id the remote-control plugin must have.
inline constexpr std::string_view kRemoteControlPluginId = "vaxo.remote-control";

// None when the manifest passes, else the code of the first failing rule: schema, id, name,
// version, author, description, then the kind's own part and the absence of every other part.
[[nodiscard]] std::optional<std::string> validate_manifest(const Manifest& manifest);

// None, "plugin_theme_base_invalid", "plugin_theme_colour_invalid", "plugin_background_invalid"
// or "plugin_theme_tint_invalid".
[[nodiscard]] std::optional<std::string> validate_theme(const Theme& theme);
// None or "plugin_menu_invalid": 1 to 12 items, each label and task within its limits.
[[nodiscard]] std::optional<std::string> validate_menu(std::span<const MenuEntry> items);
// None or "connector_invalid".
[[nodiscard]] std::optional<std::string> validate_connector(const Connector& connector);

// At most `limit` characters and no NUL byte (the empty text passes).
[[nodiscard]] bool text_within(std::string_view text, std::size_t limit);
// Every text at most 1,024 bytes and free of control characters.
[[nodiscard]] bool texts_within_limits(std::span<const std::string> texts);
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
[[nodiscard]] bool is_identifier(std::string_view text);
[[nodiscard]] bool within_60_chars(std::string_view text);
[[nodiscard]] bool within_300_chars(std::string_view text);
// "#" and exactly 3, 6 or 8 hexadecimal digits of either case.
[[nodiscard]] bool is_colour(std::string_view text);
// Every byte an ASCII letter, a digit, "+", "-" or ".".
[[nodiscard]] bool version_chars(std::string_view text);
// Every byte an ASCII letter, a digit, "-", ".", "/", ":" or "_".
[[nodiscard]] bool path_like_chars(std::string_view text);

}  // namespace kesu::desktop_shell::plugins
