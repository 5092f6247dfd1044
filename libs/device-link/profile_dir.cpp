#include "device-link/profile_dir.h"

#include <sys/stat.h>

#include <cerrno>

namespace kesu::device_link {
namespace {

// 1 for a directory, 0 for anything else that exists, -1 with errno when it cannot be examined.
int directory_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

}  // namespace

bool ensure_private_dir(const std::filesystem::path& path) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return false;
  int found = directory_state(path);
  if (found >= 0) return found == 1;
  if (errno != ENOENT) return false;
  // Each missing folder from the top down, so every one of them gets 0700. Another process
  // creating one at the same moment is fine.
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return directory_state(path) == 1;
}

std::optional<std::string> profile_folder_name(std::string_view device_id) {
  if (device_id.empty() || device_id.find('\0') != std::string_view::npos) return std::nullopt;
  const bool dots_only = device_id.find_first_not_of('.') == std::string_view::npos;
  if (device_id.find('/') == std::string_view::npos && device_id != "." && device_id != "..") {
    return std::string(device_id);
  }
  std::string name;
  for (char c : device_id) {
    if (c == '/') {
      name += "%2F";
    } else if (c == '.' && dots_only) {
      name += "%2E";
    } else {
      name += c;
    }
  }
  return name;
}

std::optional<std::filesystem::path> device_profile_dir(const std::filesystem::path& app_support,
                                                        std::string_view device_id) {
  auto name = profile_folder_name(device_id);
  if (!name || !ensure_private_dir(app_support)) return std::nullopt;
  std::filesystem::path folder = app_support / *name;
  if (!ensure_private_dir(folder)) return std::nullopt;
  return folder;
}

}  // namespace kesu::device_link
