// The device's profile folder: one folder per enrolled device inside the programs' shared data
// folder, holding that device's settings, logs and remote-control files. All three programs find
// it through device_profile_dir, so they agree on it for every device id.
//
//   auto app = kesu::platform::folders::app_support();   // the data folder's path
//   auto profile = app ? device_profile_dir(*app, config.device_id) : std::nullopt;
//   if (!profile) return "profile_directory_unavailable";
//
// A device id may hold "/" and ".", so it is escaped into exactly one path component: an id
// without "/" that is not "." or ".." is the name as it stands; otherwise each "/" becomes "%2F"
// and, in an id made only of dots, each "." becomes "%2E". "%" is no device id character, so no
// two ids share a folder. Folders are created with mode 0700 when missing and count only when
// the path itself, not followed, is a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::device_link {

// Whether `path` is a directory (a symbolic link, even to one, is not), creating it and every
// missing parent with mode 0700 when it does not exist.
[[nodiscard]] bool ensure_private_dir(const std::filesystem::path& path);

// The folder name of a device id; none for an empty id or one holding a NUL byte.
[[nodiscard]] std::optional<std::string> profile_folder_name(std::string_view device_id);

// The profile folder of `device_id` inside the data folder `app_support`, both ensured as above;
// none when either cannot be had.
[[nodiscard]] std::optional<std::filesystem::path> device_profile_dir(
    const std::filesystem::path& app_support, std::string_view device_id);

}  // namespace kesu::device_link
