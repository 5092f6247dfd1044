#include "desktop-shell/records/surface_state.h"

#include "desktop-shell/records/settings_file.h"
#include "device-link/plugin_id.h"

namespace kesu::desktop_shell {

bool surface_spec_in_bounds(const SurfaceSpec& spec) {
  return spec.opacity <= 100 && spec.window_opacity >= 20 && spec.window_opacity <= 100 &&
         (!spec.idle_opacity || *spec.idle_opacity <= 100);
}

std::expected<SurfaceStateFile, json::Error> decode_surface_state(std::string_view bytes) {
  return json::read<SurfaceStateFile>(bytes);
}

std::expected<std::string, json::WriteError> encode_surface_state(const SurfaceStateFile& state) {
  return json::write_pretty(state);
}

SurfaceStateFile load_surface_state(const std::filesystem::path& profile_dir) {
  auto state = read_settings_record<SurfaceStateFile>(profile_dir, kSurfaceStateFile);
  if (!state) return {};
  if (state->active_id && !device_link::is_valid_plugin_id(*state->active_id))
    state->active_id.reset();
  if (state->override_spec && !surface_spec_in_bounds(*state->override_spec)) {
    state->override_spec.reset();
  }
  return *std::move(state);
}

std::expected<void, std::string> save_surface_state(const std::filesystem::path& profile_dir,
                                                    const SurfaceStateFile& state) {
  if (state.active_id && !device_link::is_valid_plugin_id(*state.active_id)) {
    return std::unexpected("plugin_id_invalid");
  }
  if (state.override_spec && !surface_spec_in_bounds(*state.override_spec)) {
    return std::unexpected("plugin_surface_invalid");
  }
  const auto text = encode_surface_state(state);
  if (!text || !write_settings_file(profile_dir, kSurfaceStateFile, *text)) {
    return std::unexpected("plugin_choice_failed");
  }
  return {};
}

}  // namespace kesu::desktop_shell
