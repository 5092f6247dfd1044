// Private state files: atomic replacement and bounded reading.
//
// write_atomic writes the bytes through the atomic writer (base/atomic_file.h: an unnamed file
// in the target's folder, flushed, named and renamed over the target at once, the folder
// flushed) with the caller's mode. A reader sees the old content or the new one, never a
// mixture; a crash leaves no temporary file; on failure the target keeps its previous content. A
// target that is a symbolic link, not a regular file, or owned by another user is refused.
//
// read_bounded reads a regular file of at most `limit` bytes without following a symbolic link
// (unless asked to) and without blocking on a FIFO or device; it reads at most limit + 1 bytes to
// tell an oversize file, so a growing file cannot make it read without end.
//
//   auto written = kesu::base::private_file::write_atomic(dir / "device.json", text, 0600);
//   if (!written) return std::unexpected(written.error());
//   auto bytes = kesu::base::private_file::read_bounded(dir / "device.json", 256 * 1024);
//
// Errors are reason codes; codes that wrap a system error end in ":" followed by the system's
// description and " (os error N)":
//   "invalid_path"            the path has no file name or contains a NUL byte
//   "invalid_mode"            the mode has bits outside 0777
//   "symlink_refused:" + path the target (or its folder) is a symbolic link
//   "file_not_regular"        the target exists and is not a regular file
//   "file_owner_mismatch"     the target exists and belongs to another user
//   "file_too_large"          the file holds more than `limit` bytes
//   "entropy_unavailable"     no random bytes for the temporary name
//   "open_failed:", "stat_failed:", "read_failed:", "temp_create_failed:", "temp_write_failed:",
//   "atomic_rename_failed:", "directory_sync_failed:" + system error
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kesu::base::private_file {

// Whose files a read accepts.
enum class Owner {
  caller,  // only files owned by the effective user of this process
  any,     // files of any owner (for example read-only resources shipped with the program)
};

// Whether a read follows a symbolic link at the path itself.
enum class Links {
  refuse,  // private state: a link there is refused
  follow,  // settings the user may place as a link (the hotkey and plugin-choice files)
};

// The name of a temporary file beside the file `name`: "." + name + "." + 32 random hexadecimal
// digits + ".tmp"; none when no random bytes are available. Other writers that replace a file
// through a temporary sibling use it too, so every such leftover looks alike.
[[nodiscard]] std::optional<std::string> temporary_name(std::string_view name);

[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes,
                                                            mode_t mode);
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                                            std::string_view bytes, mode_t mode);

[[nodiscard]] std::expected<std::string, std::string> read_bounded(
    const std::filesystem::path& path, std::size_t limit, Owner owner = Owner::caller,
    Links links = Links::refuse);

}  // namespace kesu::base::private_file
