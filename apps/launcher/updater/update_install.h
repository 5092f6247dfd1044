// The last steps of an update: which installed bundle it may replace, and the replacement
// itself. The update worker runs from the update cache, so the installed bundle's path comes
// from KESU_UPDATE_TARGET_APP; check_update_target accepts it only as an absolute path to a real
// ".app" folder whose "Contents/MacOS/VaxoLauncher" is a regular file, with no link on the way.
// install_update_bundle copies the new bundle beside the installed one and exchanges the two
// folders in one atomic rename (renameat2 with RENAME_EXCHANGE), so the target always names a
// complete bundle; it then checks the result in place and exchanges them back when it fails.
//
//   auto target = check_update_target(std::getenv("KESU_UPDATE_TARGET_APP"));
//   if (!target) return notice("failed", target.error());
//   if (auto ok = install_update_bundle(*target, extracted / "VAXO.app", policy, manifest); !ok)
//     return notice("failed", ok.error());    // the old bundle is at the target
//
// Beside the target, for the moment of each step: the write probe ".vaxo-write-probe-PID" and
// the staging copy ".VAXO.app.new-PID" (the new bundle before the exchange, the old one after;
// the repair mode removes every such leftover). Every failure is an update reason code.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/updater/update_manifest.h"
#include "launcher/updater/update_policy.h"
#include "launcher/updater/update_tools.h"

namespace kesu::launcher {

inline constexpr std::string_view kUpdateTargetVariable = "KESU_UPDATE_TARGET_APP";
inline constexpr std::string_view kStagingPrefix = ".VAXO.app.new-";
inline constexpr std::string_view kWriteProbePrefix = ".vaxo-write-probe-";

// The trimmed value (trailing slashes dropped) when it passes. Codes:
// "update_entrypoint_changed" (none, empty, not absolute, not a folder, not ".app", no regular
// "Contents/MacOS/VaxoLauncher"), "update_reparse_refused" (a link at the path, above it, or in
// the "Contents/MacOS/VaxoLauncher" chain).
[[nodiscard]] std::expected<std::filesystem::path, std::string> check_update_target(
    std::optional<std::string_view> value);

// What the caller records around the exchange of the installed bundle. `mark` runs just before
// it, once the write probe and the staging copy succeeded; false ends the install as
// "update_local_file_operation_failed" with nothing changed. `unmark` runs when the install
// failed after `mark` and the old bundle is again whole at the target (the exchange failed, or
// was undone); not when undoing it failed. Either may be empty.
struct InstallMarker {
  std::function<bool()> mark;
  std::function<void()> unmark;
};

// Replaces the bundle at the target with a copy of new_bundle and checks it in place against
// the manifest's files (and the code signature when the policy requires it). Codes:
// "update_reparse_refused", "update_path_invalid", "update_access_denied" (no file can be made
// beside the target; nothing changed), "update_local_file_operation_failed" (the copy or the
// exchange failed; the installed bundle untouched), and the codes of verify_installed_payload
// and verify_codesign (the old bundle put back first). When putting it back fails, the staging
// copy holding the old bundle is kept rather than deleted.
[[nodiscard]] std::expected<void, std::string> install_update_bundle(
    const std::filesystem::path& target, const std::filesystem::path& new_bundle,
    const UpdatePolicy& policy, const UpdateManifest& manifest, const UpdateTools& tools = {},
    const InstallMarker& marker = {});

}  // namespace kesu::launcher
