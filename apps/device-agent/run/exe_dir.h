// The folder of the running executable, with symbolic links resolved: how the agent recognises
// the client's own programs (the input guard keeps injected input off their windows; all three
// programs lie in this folder).
//
//   if (auto dir = current_exe_dir()) same_bundle = canonical_or_unresolved(owner.parent_path()) ==
//   *dir;
#pragma once

#include <filesystem>
#include <optional>

namespace kesu::device_agent {

// Computed on first use and kept for the life of the process: the executable's parent folder
// resolved with realpath, or unresolved when resolution fails; none when the executable's path
// cannot be read or has no parent.
[[nodiscard]] const std::optional<std::filesystem::path>& current_exe_dir();

// The folder resolved with realpath, or the folder itself when that fails.
[[nodiscard]] std::filesystem::path canonical_or_unresolved(const std::filesystem::path& folder);

}  // namespace kesu::device_agent
