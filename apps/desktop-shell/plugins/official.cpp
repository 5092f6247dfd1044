#include "desktop-shell/plugins/official.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/private_file.h"
#include "desktop-shell/pages/pages.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/store_common.h"
#include "desktop-shell/plugins/validation.h"
#include "desktop-shell/records/client_migrations.h"
#include "desktop-shell/records/settings_file.h"
#include "desktop-shell/records/surface_state.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;

OfficialCompanion make_official(std::string_view id, std::string_view name,
                                std::string_view description, std::uint32_t side,
                                std::string_view page) {
  Manifest m;
  m.schema = 1;
  m.id = std::string(id);
  m.name = std::string(name);
  m.version = "1.0.0";
  m.author = "Tavren Vaxo";
  m.description = std::string(description);
  m.kind = PluginKind::Companion;
  m.companion = Companion{
      .entry = "index.html", .width = side, .height = side, .shape = CompanionShape::Rect};
  return {std::move(m), {{"index.html", page}}};
}

// Present as any kind of entry, a dangling link included.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void write_marker(const fs::path& plugins_dir, std::string_view name) {
  (void)write_settings_file(plugins_dir, name, "1\n");
}

// The official record must be the companion of that id and pass the rules.
std::optional<std::string> check_official(const OfficialCompanion& official,
                                          std::optional<std::string_view> id) {
  const Manifest& m = official.manifest;
  if ((id && m.id != *id) || m.kind != PluginKind::Companion) return "plugin_kind_mismatch";
  return validate_manifest(m);
}

Done write_official(const fs::path& plugins_dir, const OfficialCompanion& official) {
  const auto files = official.plugin_files();
  return write_plugin_folder(plugins_dir, official.manifest, files);
}

// Writes the folder only when the installed copy is not the shell's own.
Done repair_official(const fs::path& plugins_dir, const OfficialCompanion& official) {
  if (auto bad = validate_manifest(official.manifest)) return code(*bad);
  const auto installed = find_installed_plugin(plugins_dir, official.manifest.id);
  if (!official_companion_needs_write(installed, official)) return {};
  return write_official(plugins_dir, official);
}

// One official file of the installed folder, read without following a final link.
std::optional<std::string> read_installed_file(const fs::path& folder, std::string_view relative,
                                               std::size_t expected) {
  const auto safe = safe_relative_path(relative);
  if (!safe) return std::nullopt;
  auto bytes = base::private_file::read_bounded(folder / *safe, expected + 1);
  if (!bytes) return std::nullopt;
  return *std::move(bytes);
}

// Migration "minimal_halo_default_v1": false when the run must end at once.
bool migrate_minimal_halo(const fs::path& plugins_dir) {
  if (entry_exists(plugins_dir / kMinimalHaloMarker)) return true;
  if (is_regular_here(plugins_dir / "plugins-choice.json")) {
    Choice c = load_choice(plugins_dir);
    auto& removed = c.uninstalled_official_companions;
    const bool found = std::ranges::find(removed, kMinimalHaloId) != removed.end();
    if (!c.default_companion_uninstalled) {
      c.default_companion_uninstalled = found;
    } else {
      c.default_companion_uninstalled =
          found || (!c.companion && c.companion_initialized &&
                    !find_installed_plugin(plugins_dir, kMinimalHaloId));
      if (std::ranges::find(removed, kDefaultCompanionId) == removed.end()) {
        removed.emplace_back(kDefaultCompanionId);
      }
    }
    remove_id(removed, kMinimalHaloId);
    if (c.companion == kDefaultCompanionId && !found) c.companion = std::string(kMinimalHaloId);
    if (!save_choice(plugins_dir, c)) return false;
  }
  write_marker(plugins_dir, kMinimalHaloMarker);
  return true;
}

// Migration "retire_default_ambient_surface_v1": none when the run must end at once, else
// whether the migration finished.
std::optional<bool> retire_ambient_surface(const fs::path& plugins_dir,
                                           const fs::path& profile_dir) {
  SurfaceStateFile state = load_surface_state(profile_dir);
  if (state.active_id == kLegacySurfaceId) {
    state.active_id.reset();
    state.override_spec.reset();
    state.initialized = true;
    state.schema = 2;
    if (!save_surface_state(profile_dir, state)) return std::nullopt;
  } else if (is_regular_here(profile_dir / kSurfaceStateFile) && state.schema < 2) {
    state.schema = 2;
    if (!save_surface_state(profile_dir, state)) return std::nullopt;
  }
  if (entry_exists(plugins_dir / kSurfaceMarker)) return true;
  const auto legacy = find_installed_plugin(plugins_dir, kLegacySurfaceId);
  if (legacy && legacy->manifest.kind == PluginKind::Surface &&
      legacy->manifest.version == "1.0.0" && legacy->manifest.author == "Tavren Vaxo") {
    const fs::path staging = plugins_dir / kRemovingSurfaceFolder;
    file_seam::remove_tree(staging);
    if (file_seam::rename(legacy->path, staging) == 0) {
      file_seam::remove_tree(staging);
    } else {
      file_seam::remove_tree(legacy->path);
    }
    if (entry_exists(legacy->path)) return false;
  }
  write_marker(plugins_dir, kSurfaceMarker);
  return true;
}

}  // namespace

std::vector<PluginFile> OfficialCompanion::plugin_files() const {
  std::vector<PluginFile> out;
  for (const auto& f : files) out.push_back({std::string(f.path), std::string(f.contents)});
  return out;
}

const OfficialCompanion& official_minimal_halo() {
  static const OfficialCompanion halo =
      make_official(kMinimalHaloId, "Lumeth极简光环",
                    "极简曜石光环与香槟金微核伴侣，克制呼吸动效，悬停与执行时灵动展开。", 70,
                    pages::kMinimalHaloPage);
  return halo;
}

const OfficialCompanion& official_default_companion() {
  static const OfficialCompanion companion = make_official(
      kDefaultCompanionId, "Lumeth灵动伴侣",
      "深曜石液态玻璃与香槟金Orvane徽记伴侣，静默收束、灵动展开，支持语音播报波形与快捷操作。", 78,
      pages::kDefaultCompanionPage);
  return companion;
}

bool official_companion_needs_write(const std::optional<InstalledPlugin>& installed,
                                    const OfficialCompanion& official) {
  if (!installed || !manifests_equal(installed->manifest, official.manifest)) return true;
  return std::ranges::any_of(official.files, [&](const OfficialFile& file) {
    const auto bytes = read_installed_file(installed->path, file.path, file.contents.size());
    return !bytes || *bytes != file.contents;
  });
}

std::expected<bool, std::string> ensure_official_companions(const fs::path& plugins_dir) {
  Choice c = load_choice(plugins_dir);
  bool changed = false;
  if (!c.default_companion_uninstalled) {
    const auto& halo = official_minimal_halo();
    if (auto bad = check_official(halo, kMinimalHaloId)) return code(*bad);
    if (auto repaired = repair_official(plugins_dir, halo); !repaired) {
      return code(repaired.error());
    }
    if (!c.companion_initialized && !c.companion) {
      c.companion = std::string(kMinimalHaloId);
      c.companion_initialized = true;
      if (!save_choice(plugins_dir, c)) return code("plugin_choice_failed");
      changed = true;
    }
  }
  if (!find_installed_plugin(plugins_dir, kDefaultCompanionId) &&
      load_choice(plugins_dir).companion != kDefaultCompanionId) {
    return changed;
  }
  const auto& companion = official_default_companion();
  if (companion.manifest.kind != PluginKind::Companion) return code("plugin_kind_mismatch");
  const auto& removed = load_choice(plugins_dir).uninstalled_official_companions;
  if (std::ranges::find(removed, kDefaultCompanionId) != removed.end()) return changed;
  if (auto repaired = repair_official(plugins_dir, companion); !repaired) {
    return code(repaired.error());
  }
  return changed;
}

std::expected<Manifest, std::string> choose_default_companion(const fs::path& plugins_dir) {
  return market_install_companion(plugins_dir, kMinimalHaloId);
}

std::expected<Manifest, std::string> market_install_companion(const fs::path& plugins_dir,
                                                              std::string_view id) {
  if (!is_valid_plugin_id(id)) return code("plugin_id_invalid");
  const OfficialCompanion* official = nullptr;
  if (id == kMinimalHaloId) official = &official_minimal_halo();
  if (id == kDefaultCompanionId) official = &official_default_companion();
  if (!official) return code("plugin_not_installed");
  if (auto bad = check_official(*official, id)) return code(*bad);
  if (auto written = write_official(plugins_dir, *official); !written) {
    return code(written.error());
  }
  Choice c = load_choice(plugins_dir);
  if (id == kMinimalHaloId) c.default_companion_uninstalled = false;
  remove_id(c.uninstalled_official_companions, id);
  c.companion = std::string(id);
  c.companion_initialized = true;
  if (auto saved = save_choice(plugins_dir, c); !saved) return code(saved.error());
  return official->manifest;
}

void run_client_migrations(const fs::path& plugins_dir, const fs::path& profile_dir) {
  ClientMigrationsFile record = load_client_migrations(profile_dir);
  bool dirty = false;
  if (!record.completed.contains(std::string(kMinimalHaloMigration))) {
    if (!migrate_minimal_halo(plugins_dir)) return;
    record.completed.emplace(kMinimalHaloMigration);
    dirty = true;
  }
  if (!record.completed.contains(std::string(kRetireSurfaceMigration))) {
    const auto finished = retire_ambient_surface(plugins_dir, profile_dir);
    if (!finished) return;
    if (*finished) {
      record.completed.emplace(kRetireSurfaceMigration);
      dirty = true;
    }
  }
  if (dirty) (void)save_client_migrations(profile_dir, record);
}

void remove_official_companions(std::vector<std::string>& list) {
  std::erase_if(list, [](const std::string& id) {
    return id == kMinimalHaloId || id == kDefaultCompanionId;
  });
}

void remove_id(std::vector<std::string>& list, std::string_view id) {
  std::erase_if(list, [id](const std::string& entry) { return entry == id; });
}

bool holds_official_companion(std::span<const std::string> list) {
  return std::ranges::any_of(list, [](const std::string& id) {
    return id == kMinimalHaloId || id == kDefaultCompanionId;
  });
}

}  // namespace kesu::desktop_shell::plugins
