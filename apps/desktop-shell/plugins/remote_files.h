// The shell's side of the remote-control files in the device's profile folder: the sealed
// configuration (written by the shell and by the device agent), the sealed pair ticket and the
// status file (written by the agent alone; the shell reads and removes them). Each operation is
// a plain function of the folders and values passed in and gives the configuration it saved or
// a reason code.
//
//   auto config = load_remote_config(keychain, profile, device_id);   // defaults when unusable
//   auto saved = set_remote_control_enabled(keychain, plugins, profile, device_id, true);
//   if (!saved) page_reason(saved.error());   // "plugin_not_installed", "remote_config_…"
//
// Every change holds the configuration lock (device-link/remote/config_lock.h) from its load to
// its rename, as the agent's edits do; not having it within 2 s is "remote_config_save_failed"
// and leaves every file as it was. A configuration that cannot be opened (damaged, another key,
// the key deleted) reads as the defaults and the next save replaces it: the way back after a
// lost key. The slug seed is the device id; it gives the default slug.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device-link/remote/config_lock.h"
#include "device-link/remote/remote_records.h"
#include "platform/keychain.h"

namespace kesu::desktop_shell::plugins {

namespace remote = device_link::remote;

inline constexpr std::string_view kRemoteConfigFile = "remote-control.config.sealed";
inline constexpr std::string_view kRemoteTicketFile = "remote-control.ticket.sealed";
inline constexpr std::string_view kOldRemoteTicketFile = "remote-pair-ticket.bin";
inline constexpr std::string_view kRemoteStatusFile = "remote-control.status.json";
inline constexpr std::string_view kOldRemoteStatusFile = "remote-control-status.json";
inline constexpr std::size_t kMaxRemoteFileBytes = 262144;
inline constexpr std::size_t kMaxSasDecisions = 16;

using RemoteSaved = std::expected<remote::RemoteControlConfig, std::string>;

// Whether the plugins folder holds "vaxo.remote-control" of the remote-control kind; a lookup
// that fails counts as not installed.
[[nodiscard]] bool remote_plugin_installed(const std::filesystem::path& plugins_dir);

// Off, no peers, no decisions, counters 0, the default slug of the seed.
[[nodiscard]] remote::RemoteControlConfig default_remote_config(std::string_view slug_seed);

// The stored configuration; the defaults for a missing file, a link, more than 262,144 bytes,
// a failed read, a missing key or a file that does not open. Never fails.
[[nodiscard]] remote::RemoteControlConfig load_remote_config(
    platform::keychain::Keychain& keychain, const std::filesystem::path& profile_dir,
    std::string_view slug_seed);

// The agent's status, or none (no file, a link, too large, not a status).
[[nodiscard]] std::optional<remote::RemoteControlStatus> load_remote_status(
    const std::filesystem::path& profile_dir);

// Delete the current name, then the older one; failures are ignored, links are removed
// themselves.
void remove_pair_ticket_files(const std::filesystem::path& profile_dir);
void remove_remote_status_files(const std::filesystem::path& profile_dir);

// The locked load-change-save every writer below uses: `change` edits the loaded configuration
// (the defaults when unusable) and gives a reason code to stop without saving; `after_load`
// runs under the lock before the save (the removals that go with a change). Codes:
// "remote_config_save_failed" (no lock within the limit, or the write failed) and
// "remote_config_seal_failed".
using RemoteChange = std::function<std::optional<std::string>(remote::RemoteControlConfig&)>;
[[nodiscard]] RemoteSaved edit_remote_config(platform::keychain::Keychain& keychain,
                                             const std::filesystem::path& profile_dir,
                                             std::string_view slug_seed,
                                             const RemoteChange& change,
                                             remote::LockTiming timing = {});

// On: needs the plugin ("plugin_not_installed"), flips `enabled`. Off (always allowed): the
// epoch one higher (staying at the largest value), no decisions, peers kept, and the ticket and
// status files removed before the save.
[[nodiscard]] RemoteSaved set_remote_control_enabled(platform::keychain::Keychain& keychain,
                                                     const std::filesystem::path& plugins_dir,
                                                     const std::filesystem::path& profile_dir,
                                                     std::string_view slug_seed, bool enabled);

// Asks the agent for a new pairing: needs the plugin and `enabled` ("remote_control_disabled",
// nothing touched); removes the ticket files and raises `pair_request_nonce`.
[[nodiscard]] RemoteSaved request_remote_pairing(platform::keychain::Keychain& keychain,
                                                 const std::filesystem::path& plugins_dir,
                                                 const std::filesystem::path& profile_dir,
                                                 std::string_view slug_seed);

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
[[nodiscard]] bool is_remote_session_id(std::string_view text);

// Records the user's decision on one short code: needs the plugin, a valid session id
// ("remote_session_invalid") and `enabled`. The decision's peer is `peer_id` when given, else
// the peer of the status's pending request of that session, else empty. Earlier decisions of
// the session go, the oldest go until 15 remain, the new one is appended with the default tier
// and the current time.
[[nodiscard]] RemoteSaved confirm_remote_sas(platform::keychain::Keychain& keychain,
                                             const std::filesystem::path& plugins_dir,
                                             const std::filesystem::path& profile_dir,
                                             std::string_view slug_seed,
                                             std::string_view session_id, bool approve,
                                             const std::optional<std::string>& peer_id = {});

// The device slug after trimming Unicode white space, when it passes the slug rule (3 to 48
// bytes of a-z, 0-9 and "-", not first or last); none otherwise.
[[nodiscard]] std::optional<std::string> checked_device_slug(std::string_view slug);

// Stores the new slug ("remote_slug_invalid" when it fails the rule) and, once written, removes
// the ticket files so the next code carries it.
[[nodiscard]] RemoteSaved set_remote_slug(platform::keychain::Keychain& keychain,
                                          const std::filesystem::path& profile_dir,
                                          std::string_view slug_seed, std::string_view slug);

// 1 to 128 bytes of ASCII letters, digits, "-", ".", "/", ":" and "_".
[[nodiscard]] bool is_remote_peer_id(std::string_view text);

// Drops the peer's records and its decisions ("remote_peer_invalid" for a bad id); the ticket
// stays.
[[nodiscard]] RemoteSaved revoke_remote_peer(platform::keychain::Keychain& keychain,
                                             const std::filesystem::path& profile_dir,
                                             std::string_view slug_seed, std::string_view peer_id);

// Every peer and decision dropped and the epoch raised (RemoteControlConfig::revoke_all); once
// written, the ticket and status files are removed.
[[nodiscard]] RemoteSaved revoke_all_remote_config(platform::keychain::Keychain& keychain,
                                                   const std::filesystem::path& profile_dir,
                                                   std::string_view slug_seed);

// After a plugin was removed: the surface state forgets it (a failed save is returned at once);
// the ambient surface is remembered as uninstalled; for the remote-control plugin, under the
// configuration lock ("remote_config_save_failed" without it, nothing removed), the ticket,
// status and configuration files go and the master key is deleted from the key store. Later
// failures are ignored.
[[nodiscard]] std::expected<void, std::string> forget_plugin_state(
    platform::keychain::Keychain& keychain, const std::filesystem::path& profile_dir,
    std::string_view id, bool remote_control_plugin, remote::LockTiming timing = {});

}  // namespace kesu::desktop_shell::plugins
