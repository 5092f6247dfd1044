#include "desktop-shell/plugins/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/store_common.h"
#include "desktop-shell/plugins/validation.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using file_seam::Step;

constexpr std::string_view kSecretsFile = "connector-secrets.bin";

bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_link_or_unreadable(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
}

fs::path working(const fs::path& plugins_dir, std::string_view prefix, std::string_view id) {
  std::string name(prefix);
  name += id;
  return plugins_dir / name;
}

// Makes the folder and its missing parents with mode 0777 less the umask.
bool make_folders(const fs::path& path) {
  if (file_seam::fault(Step::write, path) != 0) return false;
  std::error_code ec;
  fs::create_directories(path, ec);
  return !ec && fs::is_directory(path, ec);
}

int chmod_retrying(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Copies the bytes of `in` to `out`: copy_file_range, or plain reads and writes where the file
// systems cannot.
bool copy_bytes(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!base::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
  }
}

// One regular file `name` of the folder at `src` into the folder at `dst`, contents and
// permission bits.
Done copy_file(int src, int dst, const std::string& name, const fs::path& dst_path) {
  base::UniqueFd in(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return code(errno == ELOOP ? "plugin_contains_link" : "plugin_copy_failed");
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return code("plugin_copy_failed");
  if (file_seam::fault(Step::write, dst_path / name) != 0) return code("plugin_copy_failed");
  base::UniqueFd out(
      ::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok() || !copy_bytes(in.get(), out.get()) ||
      chmod_retrying(out.get(), st.st_mode & 0777)) {
    return code("plugin_copy_failed");
  }
  return {};
}

Done copy_folder(int src, int dst, const fs::path& dst_path) {
  const int listing_fd = ::dup(src);
  if (listing_fd < 0) return code("plugin_copy_failed");
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return code("plugin_copy_failed");
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int listing_err = errno;
  ::closedir(dir);
  if (listing_err != 0) return code("plugin_copy_failed");

  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
      return code("plugin_contains_link");
    }
    if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_file(src, dst, name, dst_path); !copied) return copied;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;  // sockets, pipes and devices are no plugin's files
    base::UniqueFd sub_src(
        ::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub_src.ok()) {
      return code(errno == ELOOP || errno == ENOTDIR ? "plugin_contains_link"
                                                     : "plugin_copy_failed");
    }
    if (file_seam::fault(Step::write, dst_path / name) != 0 ||
        ::mkdirat(dst, name.c_str(), 0777) != 0) {
      return code("plugin_copy_failed");
    }
    base::UniqueFd sub_dst(
        ::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub_dst.ok()) return code("plugin_copy_failed");
    if (auto copied = copy_folder(sub_src.get(), sub_dst.get(), dst_path / name); !copied) {
      return copied;
    }
  }
  return {};
}

// Writes one file of a composed plugin into the staging folder.
bool write_one(const fs::path& staging, std::string_view relative, std::string_view contents) {
  auto safe = safe_relative_path(relative);
  if (!safe) return false;
  const fs::path path = staging / *safe;
  if (!make_folders(path.parent_path())) return false;
  if (file_seam::fault(Step::write, path) != 0) return false;
  const bool secret = *safe == kSecretsFile;
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                             secret ? 0600 : 0666));
  if (!file.ok() || !base::write_all(file.get(), contents)) return false;
  // Created 0600 already; a file of that name listed before may have been made otherwise.
  return !secret || chmod_retrying(file.get(), 0600) == 0;
}

// The listed files, then the manifest, into the staging folder.
bool write_files(const fs::path& staging, const Manifest& manifest,
                 std::span<const PluginFile> files) {
  for (const PluginFile& file : files) {
    if (!write_one(staging, file.path, file.contents)) return false;
  }
  return write_one(staging, kManifestFile, encode_manifest(manifest));
}

// Writes the files and the manifest into the new staging folder and loads it back; on failure
// the staging folder is deleted.
Done fill_staging(const fs::path& staging, const Manifest& manifest,
                  std::span<const PluginFile> files) {
  if (!write_files(staging, manifest, files)) {
    file_seam::remove_tree(staging);
    return code("plugin_create_failed");
  }
  if (auto loaded = load_manifest(staging); !loaded) {
    file_seam::remove_tree(staging);
    return std::unexpected(loaded.error());
  }
  return {};
}

// Puts the verified staging folder in place as the plugin `id`, setting an existing one aside
// first and deleting it after. `move_failed` is the code when the staging folder cannot be
// moved in (the old folder is moved back).
Done publish(const fs::path& plugins_dir, std::string_view id, const fs::path& staging,
             std::string_view move_failed) {
  const fs::path target = plugins_dir / id;
  const fs::path aside = working(plugins_dir, ".replaced-", id);
  file_seam::remove_tree(aside);
  if (exists_followed(target) && file_seam::rename(target, aside) != 0) {
    return code("plugin_in_use");
  }
  if (file_seam::rename(staging, target) != 0) {
    if (exists_here(aside)) (void)file_seam::rename(aside, target);
    file_seam::remove_tree(staging);
    return code(move_failed);
  }
  file_seam::remove_tree(aside);
  return {};
}

// A reinstalled official companion is no longer remembered as removed.
Done note_official_companion(const fs::path& plugins_dir, const Manifest& manifest) {
  if (manifest.kind != PluginKind::Companion) return {};
  const bool halo = manifest.id == kMinimalHaloId;
  if (!halo && manifest.id != kDefaultCompanionId) return {};
  Choice choice = load_choice(plugins_dir);
  const bool was_uninstalled = halo && choice.default_companion_uninstalled;
  if (halo) choice.default_companion_uninstalled = false;
  const auto dropped = std::erase(choice.uninstalled_official_companions, manifest.id);
  if (!was_uninstalled && dropped == 0) return {};
  return save_choice(plugins_dir, choice);
}

}  // namespace

Done copy_plugin_tree(const fs::path& source, const fs::path& destination) {
  if (!make_folders(destination)) return code("plugin_copy_failed");
  base::UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.ok()) {
    return code(errno == ELOOP || errno == ENOTDIR ? "plugin_contains_link" : "plugin_copy_failed");
  }
  base::UniqueFd dst(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst.ok()) return code("plugin_copy_failed");
  return copy_folder(src.get(), dst.get(), destination);
}

std::expected<Manifest, std::string> install_plugin_from_folder(const fs::path& plugins_dir,
                                                                const fs::path& source) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return code("plugin_folder_invalid");
  }
  auto manifest = load_manifest(source);
  if (!manifest) return std::unexpected(manifest.error());
  const std::string& id = manifest->id;

  const fs::path staging = working(plugins_dir, ".installing-", id);
  file_seam::remove_tree(staging);
  if (auto copied = copy_plugin_tree(source, staging); !copied) {
    file_seam::remove_tree(staging);
    return std::unexpected(copied.error());
  }
  auto copy = load_manifest(staging);
  if (!copy || !manifests_equal(*copy, *manifest)) {
    file_seam::remove_tree(staging);
    return code("plugin_copy_failed");
  }
  if (auto put = publish(plugins_dir, id, staging, "plugin_copy_failed"); !put) {
    return std::unexpected(put.error());
  }
  if (auto noted = note_official_companion(plugins_dir, *manifest); !noted) {
    return std::unexpected(noted.error());
  }
  return manifest;
}

Done write_plugin_folder(const fs::path& plugins_dir, const Manifest& manifest,
                         std::span<const PluginFile> files) {
  const std::string& id = manifest.id;
  if (!is_valid_plugin_id(id)) return code("plugin_id_invalid");
  if (is_link_or_unreadable(plugins_dir)) return code("plugin_contains_link");
  const fs::path target = plugins_dir / id;
  if (exists_followed(target) && is_link_or_unreadable(target)) {
    return code("plugin_contains_link");
  }
  const fs::path staging = working(plugins_dir, ".creating-", id);
  file_seam::remove_tree(staging);
  if (!make_folders(staging)) return code("plugin_create_failed");
  if (auto filled = fill_staging(staging, manifest, files); !filled) return filled;
  return publish(plugins_dir, id, staging, "plugin_create_failed");
}

std::expected<Manifest, std::string> write_user_plugin(const fs::path& plugins_dir,
                                                       std::string_view prefix,
                                                       const Manifest& manifest,
                                                       std::span<const PluginFile> files) {
  const std::string stem = "user." + std::string(prefix) + "-";
  std::uint64_t number = file_seam::now_ms();
  Manifest made = manifest;
  made.id = stem + std::to_string(number);
  if (auto bad = validate_manifest(made)) return std::unexpected(*std::move(bad));
  if (!make_folders(plugins_dir)) return code("plugin_create_failed");

  // The clock repeats within a millisecond and may step back: the next free number is taken,
  // and the working folder is made exclusively so two writers never share it.
  fs::path staging;
  for (int attempt = 0;; ++attempt, ++number) {
    if (attempt == 1000) return code("plugin_create_failed");
    made.id = stem + std::to_string(number);
    if (!is_valid_plugin_id(made.id)) return code("plugin_id_invalid");
    staging = working(plugins_dir, ".creating-", made.id);
    if (exists_here(plugins_dir / made.id) || exists_here(staging)) continue;
    if (file_seam::fault(Step::write, staging) != 0) return code("plugin_create_failed");
    if (::mkdir(staging.c_str(), 0777) == 0) break;
    if (errno != EEXIST) return code("plugin_create_failed");
  }
  if (auto filled = fill_staging(staging, made, files); !filled) {
    return std::unexpected(filled.error());
  }
  // Never onto anything already there: Linux would let the rename replace an empty folder.
  if (file_seam::rename_no_replace(staging, plugins_dir / made.id) != 0) {
    file_seam::remove_tree(staging);
    return code("plugin_create_failed");
  }
  return made;
}

Done remove_plugin(const fs::path& plugins_dir, std::string_view id) {
  auto plugin = find_installed_plugin(plugins_dir, id);
  if (!plugin) return code("plugin_not_installed");
  Choice choice = load_choice(plugins_dir);
  if (choice.companion == id) choice.companion.reset();
  if (plugin->manifest.kind == PluginKind::Companion) {
    if (id == kDefaultCompanionId) {
      auto& removed = choice.uninstalled_official_companions;
      if (std::find(removed.begin(), removed.end(), id) == removed.end()) removed.emplace_back(id);
      choice.companion_initialized = true;
    } else if (id == kMinimalHaloId) {
      choice.default_companion_uninstalled = true;
      choice.companion_initialized = true;
    }
  }
  if (choice.theme == id) choice.theme.reset();
  std::erase(choice.connectors, id);
  if (auto saved = save_choice(plugins_dir, choice); !saved) return saved;

  const fs::path removing = working(plugins_dir, ".removing-", id);
  file_seam::remove_tree(removing);
  if (file_seam::rename(plugin->path, removing) != 0) return code("plugin_in_use");
  file_seam::remove_tree(removing);
  return {};
}

}  // namespace kesu::desktop_shell::plugins
