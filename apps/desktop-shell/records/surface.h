// A surface: the look and window behaviour the shell gives its windows (background material,
// frame style, three opacity percentages and four switches). It is a surface plugin's member,
// the user's override in the surface state, and a member of page messages and page values.
//
//   auto spec = SurfaceSpec::deserialize(text);                     // null gives none
//   auto spec = SurfaceSpec::deserialize_content(content, member);  // null refused
//   SurfaceSpec::write_json(w, "override_spec", spec);              // one member, pretty
//   json::FreeValue page = surface_spec_to_json(*spec);
//
// Every member has a default, so {} and [] read as the defaults. The enumerations read from a
// string or a one-key object {"mica": null} (from buffered content also {"mica": {}}) through
// json::read<SurfaceMaterial> and json::read<SurfaceChrome>. The readers impose the record's
// types only; the plugin store checks the percentages' ranges.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

enum class SurfaceMaterial : std::uint8_t { None, Clear, Acrylic, Mica };

constexpr auto json_enum(json::For<SurfaceMaterial>) {
  return json::enumeration<SurfaceMaterial>("SurfaceMaterial",
                                            {"none", "clear", "acrylic", "mica"});
}

enum class SurfaceChrome : std::uint8_t { Standard, Floating, Borderless };

constexpr auto json_enum(json::For<SurfaceChrome>) {
  return json::enumeration<SurfaceChrome>("SurfaceChrome", {"standard", "floating", "borderless"});
}

struct SurfaceSpec {
  SurfaceMaterial material = SurfaceMaterial::Clear;
  SurfaceChrome chrome = SurfaceChrome::Borderless;
  std::uint8_t opacity = 0;  // percentages
  std::uint8_t window_opacity = 100;
  std::optional<std::uint8_t> idle_opacity;
  bool hover_solidify = true;
  bool hide_chrome_text = false;
  bool always_on_top = false;
  bool click_through = false;

  bool operator==(const SurfaceSpec&) const = default;

  // A surface from a manifest, surface state or profile text: none for null.
  [[nodiscard]] static std::expected<std::optional<SurfaceSpec>, json::Error> deserialize(
      std::string_view text);
  // A surface from a buffered page message member: the record must be there.
  [[nodiscard]] static std::expected<SurfaceSpec, json::Error> deserialize_content(
      const json::Content& content, std::uint32_t root);

  // Writes the member `key` into the object being written: the record, or null without one.
  static void write_json(json::Writer& w, std::string_view key,
                         const std::optional<SurfaceSpec>& spec);
};

constexpr auto json_record(json::For<SurfaceSpec>) {
  using T = SurfaceSpec;
  constexpr unsigned d = json::defaulted;
  // The three switches that default to off are written only when set.
  constexpr unsigned when_set = json::defaulted | json::omit_default;
  return json::record<T>(
      "SurfaceSpec", json::field("material", &T::material, d), json::field("chrome", &T::chrome, d),
      json::field("opacity", &T::opacity, d), json::field("window_opacity", &T::window_opacity, d),
      json::field("idle_opacity", &T::idle_opacity, d),
      json::field("hover_solidify", &T::hover_solidify, d),
      json::field("hide_chrome_text", &T::hide_chrome_text, when_set),
      json::field("always_on_top", &T::always_on_top, when_set),
      json::field("click_through", &T::click_through, when_set));
}

// The record as a page value: `idle_opacity` only when present, the three switches only when set.
[[nodiscard]] json::FreeValue surface_spec_to_json(const SurfaceSpec& spec);

}  // namespace kesu::desktop_shell
