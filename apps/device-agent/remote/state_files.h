// The remote-control files of the device's profile folder, which the agent shares with the
// desktop shell: the sealed configuration "remote-control.config.sealed" (written by both), the
// sealed pair ticket and the status file (written by the agent, read by the shell). Each is only
// ever replaced whole, through write_file_atomically.
//
//   auto config = load_remote_config(profile, device_id, keychain);   // none: a read failure
//   if (!config) config = default_remote_config(device_id);
//   (void)write_file_atomically(profile / kRemoteStatusFile, text, /*private_file=*/false);
//   remove_pair_ticket_files(profile);
//
// Readers never lock and take the default configuration for a file they cannot use. Edits of the
// configuration go through config_edits.h, which holds the lock and never saves over a file that
// is there but cannot be used. Every function here blocks on the file system: tasks call them on
// the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device-link/remote/config_lock.h"
#include "device-link/remote/remote_records.h"
#include "platform/keychain.h"

namespace kesu::device_agent::remote {

namespace fs = std::filesystem;
namespace records = device_link::remote;

inline constexpr std::string_view kRemoteConfigFile = "remote-control.config.sealed";
inline constexpr std::string_view kRemoteConfigLockFile = device_link::remote::kRemoteConfigLockFile;
inline constexpr std::string_view kRemoteTicketFile = "remote-control.ticket.sealed";
inline constexpr std::string_view kOldRemoteTicketFile = "remote-pair-ticket.bin";
inline constexpr std::string_view kRemoteStatusFile = "remote-control.status.json";
inline constexpr std::string_view kOldRemoteStatusFile = "remote-control-status.json";

// The largest configuration file that is read.
inline constexpr std::uint64_t kMaxRemoteConfigBytes = 262'144;

// Wall-clock milliseconds since the Unix epoch: 0 before the epoch.
[[nodiscard]] std::uint64_t unix_ms_now() noexcept;

// Replaces the file at `path` whole through the atomic writer (base/atomic_file.h: an unnamed
// file in the folder, mode exactly 0600 when private_file else 0644, written, flushed, named and
// at once renamed over the target, the folder flushed), so a crash leaves the old file or the new
// one and nothing else. Codes: "missing_parent_dir" (the path names no file in a folder),
// "refused_symlink_target" (the target is a symbolic link, which is left alone),
// "atomic_write_failed" (nothing changed).
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const fs::path& path, std::span<const std::uint8_t> bytes, bool private_file);
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                                     std::string_view bytes,
                                                                     bool private_file);

// The configuration of a device whose file is missing or cannot be used: off, no peers, the
// default slug of the device id.
[[nodiscard]] records::RemoteControlConfig default_remote_config(std::string_view device_id);

// How the configuration file was found.
enum class ConfigFileState : std::uint8_t {
  missing,     // nothing there: the default configuration
  usable,      // read and opened
  symlink,     // a symbolic link in its place: the default configuration; the writer refuses
               // to replace it ("refused_symlink_target")
  unusable,    // there, but not a regular file, too large, not to be examined, or not openable
               // (another key, damaged): the default configuration
  unreadable,  // a regular file of acceptable size whose reading failed
};

struct ConfigFileRead {
  ConfigFileState state = ConfigFileState::missing;
  records::RemoteControlConfig config;  // the stored one when usable, else the default
};

// Reads "remote-control.config.sealed" of the profile folder without following a link.
[[nodiscard]] ConfigFileRead read_remote_config_file(const fs::path& profile_dir,
                                                     std::string_view device_id,
                                                     platform::keychain::Keychain& keychain);

// The readers' view: the stored configuration, the default for a missing or unusable file, none
// when reading an acceptable file failed (the caller decides what to keep).
[[nodiscard]] std::optional<records::RemoteControlConfig> load_remote_config(
    const fs::path& profile_dir, std::string_view device_id,
    platform::keychain::Keychain& keychain);

// Seals the configuration under the key store's remote-control key and writes it, private.
// "invalid_device_slug" (nothing written), the display text of a sealing failure, or the
// writer's code. Callers that change a stored configuration hold the configuration lock
// (config_edits.h).
[[nodiscard]] std::expected<void, std::string> save_remote_config(
    const fs::path& profile_dir, const records::RemoteControlConfig& config,
    platform::keychain::Keychain& keychain);

// Delete the current name, then the older one; every failure, a missing file included, is
// ignored. A symbolic link is removed itself, never its target.
void remove_remote_status_files(const fs::path& profile_dir);
void remove_pair_ticket_files(const fs::path& profile_dir);

// What tells a changed file: size, inode and modification time, read without following a link.
struct FileSignature {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds
  bool operator==(const FileSignature&) const = default;
};

// None when the entry is missing, cannot be examined or is not a regular file.
[[nodiscard]] std::optional<FileSignature> file_signature(const fs::path& path);

}  // namespace kesu::device_agent::remote
