// The folder of the running executable, with symbolic links resolved: how the agent recognises
// the client's own programs (the input guard keeps injected input off their windows).
//
//   if (auto dir = current_exe_dir()) same_bundle = owner_path.parent_path() == *dir;
#pragma once

#include <filesystem>
#include <optional>

namespace kesu::device_agent {

// Computed on first use and kept for the life of the process; none when the executable's path
// cannot be read or resolved.
[[nodiscard]] const std::optional<std::filesystem::path>& current_exe_dir();

}  // namespace kesu::device_agent
