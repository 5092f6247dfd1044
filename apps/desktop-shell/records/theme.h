// A theme plugin's restyling of the shell's pages: a built-in base style, replaced colour
// variables, and an optional background picture, tint and blur.
//
//   auto theme = Theme::deserialize(text);                     // null gives none
//   auto theme = Theme::deserialize_content(content, member);  // null refused
//   write_theme_member(w, theme);                              // all five members, none as null
//
// Every member has a default, so {} and [] read as the "classic" theme. `vars` keeps its keys in
// byte order; a key repeated in the text keeps its later value. The readers impose the record's
// types only; the plugin store checks the base, the variables, the background path and the tint.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

struct Theme {
  std::string base = "classic";
  std::map<std::string, std::string> vars;  // colour variable name to value
  std::optional<std::string> background;    // a file of the plugin
  std::optional<std::uint8_t> tint;         // a percentage
  std::optional<std::uint8_t> blur;

  bool operator==(const Theme&) const = default;

  // A theme from a manifest or profile text: none for null.
  [[nodiscard]] static std::expected<std::optional<Theme>, json::Error> deserialize(
      std::string_view text);
  // A theme from a buffered page message member: the record must be there.
  [[nodiscard]] static std::expected<Theme, json::Error> deserialize_content(
      const json::Content& content, std::uint32_t root);
};

constexpr auto json_record(json::For<Theme>) {
  using T = Theme;
  constexpr unsigned d = json::defaulted;
  constexpr unsigned as_null = json::defaulted | json::write_null;
  return json::record<T>(
      "Theme", json::field("base", &T::base, d), json::field("vars", &T::vars, d),
      json::field("background", &T::background, as_null), json::field("tint", &T::tint, as_null),
      json::field("blur", &T::blur, as_null));
}

// Writes the member `theme` into the object being written, or null without a theme.
inline void write_theme_member(json::Writer& w, const std::optional<Theme>& theme) {
  json::write_member(w, "theme", theme);
}

}  // namespace kesu::desktop_shell
