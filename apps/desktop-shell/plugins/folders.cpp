#include "desktop-shell/plugins/folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/private_file.h"
#include "base/text.h"
#include "desktop-shell/plugins/validation.h"
#include "platform/linux/folders.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace private_file = base::private_file;

bool lstat_ok(const std::filesystem::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> plugins_dir() {
  auto app = platform::folders::app_support();
  if (!app) return std::nullopt;
  return *app / kPluginsFolderName;
}

std::optional<std::string> safe_relative_path(std::string_view text) {
  if (text.empty() || text.size() > 200) return std::nullopt;
  if (text.find_first_of("\\:") != std::string_view::npos || text.front() == '/') {
    return std::nullopt;
  }
  bool first = true;
  std::string_view rest = text;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // An empty component, and "." after the first, are passed over as a component walk does.
    if (part == ".." || (part == "." && first)) return std::nullopt;
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(text);
}

std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kManifestFile;
  struct stat st {};
  if (!lstat_ok(path, st) || S_ISLNK(st.st_mode)) return std::unexpected("plugin_manifest_missing");
  // Read without following a link swapped in since, and without blocking on a FIFO.
  auto bytes = private_file::read_bounded(path, kMaxManifestBytes, private_file::Owner::any);
  if (!bytes) {
    if (bytes.error() == "file_too_large") return std::unexpected("plugin_manifest_invalid");
    return std::unexpected("plugin_manifest_missing");
  }
  auto manifest = decode_manifest(*bytes);
  if (!manifest) return std::unexpected("plugin_manifest_invalid");
  if (auto bad = validate_manifest(*manifest)) return std::unexpected(*std::move(bad));
  if (manifest->companion && !check_plugin_file(folder, manifest->companion->entry)) {
    return std::unexpected("plugin_file_missing");
  }
  if (manifest->theme && manifest->theme->background &&
      !check_plugin_file(folder, *manifest->theme->background)) {
    return std::unexpected("plugin_file_missing");
  }
  if (manifest->kind == PluginKind::Voice && !is_folder_followed(folder / "speech")) {
    return std::unexpected("plugin_voice_files_missing");
  }
  return *std::move(manifest);
}

std::expected<void, std::string> check_plugin_file(const std::filesystem::path& folder,
                                                   std::string_view relative) {
  auto safe = safe_relative_path(relative);
  if (!safe) return std::unexpected("plugin_file_missing");
  const std::filesystem::path path = folder / *safe;
  struct stat followed {};
  struct stat own {};
  if (::stat(path.c_str(), &followed) != 0 || !S_ISREG(followed.st_mode) || !lstat_ok(path, own) ||
      S_ISLNK(own.st_mode)) {
    return std::unexpected("plugin_file_missing");
  }
  return {};
}

std::vector<InstalledPlugin> list_installed_plugins(const std::filesystem::path& plugins_dir) {
  std::vector<InstalledPlugin> found;
  DIR* dir = ::opendir(plugins_dir.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::filesystem::path candidate = plugins_dir / name;
    struct stat own {};
    if (!is_folder_followed(candidate) || !lstat_ok(candidate, own) || S_ISLNK(own.st_mode)) {
      continue;
    }
    const bool utf8 = base::text::is_valid_utf8(name);
    if (utf8 && name.starts_with('.')) continue;
    auto manifest = load_manifest(candidate);
    if (!manifest || !utf8 || manifest->id != name) continue;
    found.push_back({*std::move(manifest), candidate});
  }
  ::closedir(dir);
  // char_traits<char> compares bytes as unsigned, so this is the UTF-8 byte order.
  std::stable_sort(found.begin(), found.end(),
                   [](const InstalledPlugin& a, const InstalledPlugin& b) {
                     return a.manifest.name < b.manifest.name;
                   });
  return found;
}

std::optional<InstalledPlugin> find_installed_plugin(const std::filesystem::path& plugins_dir,
                                                     std::string_view id) {
  if (!is_valid_plugin_id(id)) return std::nullopt;
  const std::filesystem::path folder = plugins_dir / id;
  auto manifest = load_manifest(folder);
  if (!manifest || manifest->id != id) return std::nullopt;
  return InstalledPlugin{*std::move(manifest), folder};
}

}  // namespace kesu::desktop_shell::plugins
