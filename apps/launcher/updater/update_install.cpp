#include "launcher/updater/update_install.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/fd.h"
#include "base/text.h"
#include "launcher/files/private_files.h"
#include "launcher/updater/update_failure.h"
#include "launcher/updater/update_package.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

constexpr std::string_view kEntrypointChanged = "update_entrypoint_changed";
constexpr std::string_view kReparseRefused = "update_reparse_refused";
constexpr std::string_view kLocalFileFailed = "update_local_file_operation_failed";

// The path and every folder above it, up to the root, are not links.
bool no_link_up_to_root(const fs::path& path) {
  for (fs::path at = path;; at = at.parent_path()) {
    if (!refuse_symlink(at)) return false;
    if (at == at.parent_path() || at.empty()) return true;
  }
}

bool is_link(const fs::path& path) {
  return !refuse_symlink(path);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a link there goes, not what it names
}

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

std::expected<fs::path, std::string> check_update_target(std::optional<std::string_view> value) {
  // 1, 2. An absolute path; trailing slashes would make the last link invisible to lstat.
  std::string_view text = value ? base::text::trim(*value) : std::string_view();
  if (text.empty() || !text.starts_with('/')) return fail(kEntrypointChanged);
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  const fs::path path(text);
  // 3, 4. No link on the way, and a folder.
  if (!no_link_up_to_root(path)) return fail(kReparseRefused);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(kEntrypointChanged);
  if (S_ISLNK(st.st_mode)) return fail(kReparseRefused);
  if (!S_ISDIR(st.st_mode)) return fail(kEntrypointChanged);
  // 5. "NAME.app".
  if (path.extension() != ".app") return fail(kEntrypointChanged);
  // 6, 7. The launcher inside, reached without a link.
  const fs::path launcher = path / "Contents/MacOS/VaxoLauncher";
  for (const fs::path& step : {path / "Contents", path / "Contents/MacOS", launcher}) {
    if (is_link(step)) return fail(kReparseRefused);
  }
  if (::lstat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kEntrypointChanged);
  return path;
}

std::expected<void, std::string> install_update_bundle(
    const fs::path& target, const fs::path& new_bundle, const UpdatePolicy& policy,
    const UpdateManifest& manifest, const UpdateTools& tools, const InstallMarker& marker) {
  // 1, 2.
  if (!no_link_up_to_root(target)) return fail(kReparseRefused);
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail("update_path_invalid");
  const std::string pid = std::to_string(::getpid());
  // 3. May the user write there at all? Nothing has changed yet when not.
  const fs::path probe = parent / (std::string(kWriteProbePrefix) + pid);
  {
    base::UniqueFd file(
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) return fail("update_access_denied");
  }
  ::unlink(probe.c_str());
  // 4, 5. A fresh staging copy of the new bundle, beside the target (one volume).
  const fs::path staging = parent / (std::string(kStagingPrefix) + pid);
  remove_tree(staging);
  const auto copied = run_tool(tools.copy, {"-a", "-T", new_bundle.native(), staging.native()});
  if (!copied || copied->exit_status != 0) {
    remove_tree(staging);
    return fail(kLocalFileFailed);
  }
  // 6, 7. The exchange.
  if (staging.native().find('\0') != std::string::npos ||
      target.native().find('\0') != std::string::npos) {
    remove_tree(staging);
    return fail("update_path_invalid");
  }
  if (marker.mark && !marker.mark()) {
    remove_tree(staging);
    return fail(kLocalFileFailed);
  }
  const auto unmark = [&marker] {
    if (marker.unmark) marker.unmark();
  };
  if (!exchange(staging, target)) {
    remove_tree(staging);  // still the new bundle
    unmark();
    return fail(kLocalFileFailed);
  }
  // 8, 9. The new bundle, checked where it now is.
  auto checked = verify_installed_payload(target, manifest.files);
  if (checked) checked = verify_codesign_if_required(policy, target, tools);
  // 10. Rejected: the old bundle goes back. Should that fail, the staging copy is the only good
  // copy left, so it stays.
  if (!checked) {
    if (exchange(staging, target)) {
      remove_tree(staging);
      unmark();
    }
    return Failure(checked.error());
  }
  // 11. The old bundle goes.
  remove_tree(staging);
  return {};
}

}  // namespace kesu::launcher
