// The surface state, "surface-config.json" in the device profile folder: which surface plugin is
// active, two switches of the plugin store's bookkeeping, the user's own surface values that
// override the active plugin's, and the file's format version.
//
//   SurfaceStateFile state = load_surface_state(profile_dir);   // never fails
//   state.override_spec = spec;
//   if (auto saved = save_surface_state(profile_dir, state); !saved) return saved.error();
//
// Reading takes the record strictly (unknown or repeated members make the whole file unusable)
// and then drops an active id that is no plugin id and an override outside the surface bounds.
// Writing refuses such values first ("plugin_id_invalid", "plugin_surface_invalid") and writes
// only the members that carry something: the all-default state is exactly "{}".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "desktop-shell/records/surface.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

inline constexpr std::string_view kSurfaceStateFile = "surface-config.json";

struct SurfaceStateFile {
  std::optional<std::string> active_id;
  bool initialized = false;
  bool default_uninstalled = false;
  std::optional<SurfaceSpec> override_spec;
  std::uint32_t schema = 0;

  bool operator==(const SurfaceStateFile&) const = default;
};

constexpr auto json_record(json::For<SurfaceStateFile>) {
  using T = SurfaceStateFile;
  constexpr unsigned d = json::defaulted;
  constexpr unsigned when_set = json::defaulted | json::omit_default;
  return json::record<T>("SurfaceStateFile", json::field("active_id", &T::active_id, d),
                         json::field("initialized", &T::initialized, when_set),
                         json::field("default_uninstalled", &T::default_uninstalled, when_set),
                         json::field("override_spec", &T::override_spec, d),
                         json::field("schema", &T::schema, when_set));
}

// The surface bounds: `opacity` at most 100, `window_opacity` 20 to 100, `idle_opacity` (when
// present) at most 100.
[[nodiscard]] bool surface_spec_in_bounds(const SurfaceSpec& spec);

// The record from the file's bytes, as read: no member dropped.
[[nodiscard]] std::expected<SurfaceStateFile, json::Error> decode_surface_state(
    std::string_view bytes);
// The file's whole text (no checks), no final line feed.
[[nodiscard]] std::expected<std::string, json::WriteError> encode_surface_state(
    const SurfaceStateFile& state);

// The state in `profile_dir`, cleaned; the defaults when the file is missing, a symbolic link,
// longer than 16,384 bytes or undecodable.
[[nodiscard]] SurfaceStateFile load_surface_state(const std::filesystem::path& profile_dir);

// Checks, then stores the text as a private settings file (mode 0600, links refused, atomic).
// Gives nothing, "plugin_id_invalid", "plugin_surface_invalid" or "plugin_choice_failed".
[[nodiscard]] std::expected<void, std::string> save_surface_state(
    const std::filesystem::path& profile_dir, const SurfaceStateFile& state);

}  // namespace kesu::desktop_shell
