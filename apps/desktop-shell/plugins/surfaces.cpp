#include "desktop-shell/plugins/surfaces.h"

#include "base/text.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/store_common.h"
#include "desktop-shell/plugins/validation.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;

// Makes `id` (or no surface) the choice, the override gone, in the current format. A market
// install of `vaxo.ambient-surface` also forgets that the user had removed it.
Done make_active(const fs::path& profile_dir, std::optional<std::string> id, bool from_market) {
  SurfaceStateFile state = load_surface_state(profile_dir);
  if (from_market && id == kAmbientSurfaceId) state.default_uninstalled = false;
  state.active_id = std::move(id);
  state.initialized = true;
  state.override_spec.reset();
  state.schema = 2;
  return save_surface_state(profile_dir, state);
}

}  // namespace

Manifest entry_manifest(const EntryTexts& entry, PluginKind kind) {
  Manifest manifest;
  manifest.schema = 1;
  manifest.id = entry.id;
  manifest.name = std::string(base::text::trim(entry.name));
  manifest.version = entry.version.empty() ? "1.0.0" : entry.version;
  manifest.author = entry.author;
  manifest.description = entry.description;
  manifest.kind = kind;
  return manifest;
}

std::expected<Manifest, std::string> write_manifest_plugin(const fs::path& plugins_dir,
                                                           Manifest manifest) {
  if (auto bad = validate_manifest(manifest)) return std::unexpected(*std::move(bad));
  if (auto written = write_plugin_folder(plugins_dir, manifest, {}); !written) {
    return std::unexpected(written.error());
  }
  return manifest;
}

Done choose_surface(const fs::path& plugins_dir, const fs::path& profile_dir,
                    std::optional<std::string_view> id) {
  if (id) {
    auto plugin = find_installed_plugin(plugins_dir, *id);
    if (!plugin) return code("plugin_not_installed");
    if (plugin->manifest.kind != PluginKind::Surface) return code("plugin_kind_mismatch");
  }
  return make_active(profile_dir, id ? std::optional<std::string>(*id) : std::nullopt, false);
}

Done save_surface_override(const fs::path& profile_dir, const std::optional<SurfaceSpec>& spec) {
  if (spec && !surface_spec_in_bounds(*spec)) return code("plugin_surface_invalid");
  SurfaceStateFile state = load_surface_state(profile_dir);
  if (!state.active_id) return code("plugin_not_installed");
  state.override_spec = spec;
  return save_surface_state(profile_dir, state);
}

std::expected<Manifest, std::string> write_surface_plugin(const fs::path& plugins_dir,
                                                          const EntryTexts& entry,
                                                          const SurfaceSpec& spec) {
  if (!is_valid_plugin_id(entry.id)) return code("plugin_id_invalid");
  if (!surface_spec_in_bounds(spec)) return code("plugin_surface_invalid");
  Manifest manifest = entry_manifest(entry, PluginKind::Surface);
  manifest.surface = spec;
  return write_manifest_plugin(plugins_dir, std::move(manifest));
}

std::expected<Manifest, std::string> market_install_surface(const fs::path& plugins_dir,
                                                            const fs::path& profile_dir,
                                                            const EntryTexts& entry,
                                                            const SurfaceSpec& spec) {
  auto manifest = write_surface_plugin(plugins_dir, entry, spec);
  if (!manifest) return manifest;
  if (auto saved = make_active(profile_dir, manifest->id, true); !saved) {
    return std::unexpected(saved.error());
  }
  return manifest;
}

Done mark_ambient_surface_installed(const fs::path& profile_dir, const InstalledPlugin& plugin) {
  if (plugin.manifest.kind != PluginKind::Surface || plugin.manifest.id != kAmbientSurfaceId) {
    return {};
  }
  SurfaceStateFile state = load_surface_state(profile_dir);
  if (!state.default_uninstalled) return {};
  state.default_uninstalled = false;
  return save_surface_state(profile_dir, state);
}

}  // namespace kesu::desktop_shell::plugins
