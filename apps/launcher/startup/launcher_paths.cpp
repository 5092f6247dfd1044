#include "launcher/startup/launcher_paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/os_error.h"
#include "platform/linux/folders.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;

// The parent folder; none for a path without one (the root, a bare name).
std::optional<fs::path> parent_of(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace

fs::path runtime_dir_for(std::string_view temp_dir, uid_t euid) {
  const std::string name = "vaxo-" + std::to_string(euid);
  const fs::path base = temp_dir.empty() ? fs::path("/tmp") : fs::path(temp_dir);
  fs::path joined = base / name;
  if (joined.native().size() >= kRuntimeDirFallbackLength) return fs::path("/tmp") / name;
  return joined;
}

std::expected<LauncherPaths, std::string> resolve_launcher_paths() {
  if (std::getenv("HOME") == nullptr) return std::unexpected("missing_home_directory");
  const auto data_home = platform::folders::data_home();
  const auto legacy = platform::folders::app_support();
  const auto cache = platform::folders::update_cache();
  if (!data_home || !legacy || !cache) return std::unexpected("missing_home_directory");
  const char* tmp = std::getenv("TMPDIR");
  return LauncherPaths{
      .data_dir = *data_home / kDataDirName,
      .update_cache = *cache,
      .runtime_dir = runtime_dir_for(tmp ? std::string_view(tmp) : std::string_view(), ::geteuid()),
      .legacy_dir = *legacy,
  };
}

std::expected<AppBundlePaths, std::string> app_bundle_of(const fs::path& real_executable) {
  const auto macos = parent_of(real_executable);
  if (!macos) return std::unexpected("missing_macos_dir");
  const auto contents = parent_of(*macos);
  if (!contents) return std::unexpected("missing_contents_dir");
  const auto app = parent_of(*contents);
  if (!app) return std::unexpected("missing_app_dir");
  return AppBundlePaths{.macos_dir = *macos,
                        .contents_dir = *contents,
                        .app_dir = *app,
                        .resources_dir = *contents / "Resources"};
}

std::expected<AppBundlePaths, std::string> resolve_app_bundle() {
  char* real = ::realpath("/proc/self/exe", nullptr);
  if (real == nullptr) return std::unexpected("current_exe:" + base::os_error_text(errno));
  const fs::path executable(real);
  std::free(real);
  return app_bundle_of(executable);
}

}  // namespace kesu::launcher
