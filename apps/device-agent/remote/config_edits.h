// Changes to the sealed remote-control configuration, which the agent and the desktop shell both
// rewrite. Every read-modify-write holds an exclusive flock on "remote-control.config.lock"
// beside the file, from before the load to after the rename, so an agent edit racing a shell
// edit never undoes it; the change is always applied to the configuration as it stands under the
// lock. An edit never saves over a file that is there but cannot be used (another key, damaged,
// too large, not a regular file, unreadable): one passing key-store failure must not wipe every
// peer, the switch and the epoch. A symbolic link in the file's place is refused by the writer.
//
// The edits wait up to 2 s for the lock and sync the file, so they are blocking calls, in the
// namespace `blocking`. The agent's tasks make them through locked_edit, which runs one on the
// runtime's blocking pool and awaits it: no worker of the runtime ever waits for the lock.
//
//   auto saved = co_await locked_edit(runtime, [=] {
//     return blocking::record_paired_peer(profile, device_id, keychain,
//                                         {peer, label, token, tier, session});
//   });
//   auto edited = blocking::edit_remote_config(profile, device_id, keychain, [](auto& config) {
//     config.enabled = true;
//     return true;                       // changed: save it
//   });                                  // devlink and tests, outside any runtime
//
// Codes besides those of save_remote_config: "config_lock_timeout" (the lock was not had within
// the limit; the edit is skipped), "config_lock_failed" (the lock file cannot be opened, is not
// a regular file we own, or flock fails), "config_unusable" (the file is there but cannot be
// used) and "sha256_unavailable". The agent's own edits report nothing to their callers, which
// go on from memory: the codes are for devlink and tests.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/fd.h"
#include "device-link/remote/config_lock.h"
#include "device-agent/remote/state_files.h"

namespace kesu::device_agent::remote {

// At most 32 paired peers are kept; a new one pushes out the oldest.
inline constexpr std::size_t kMaxPairedPeers = 32;

// The lock is the one the shell takes too (device-link/remote/config_lock.h).
using device_link::remote::ConfigLock;
using device_link::remote::LockTiming;

using EditResult = std::expected<records::RemoteControlConfig, std::string>;

// Runs one locked edit (a call of the `blocking` functions below) as a job on the runtime's
// blocking pool and awaits it; a job that fails or is dropped gives "config_edit_failed".
[[nodiscard]] boost::asio::awaitable<EditResult> await_locked_edit(base::async::Task<EditResult> job);
// Not a coroutine itself: the edit (a lambda) is handed to the pool here, never kept in a
// coroutine frame.
template <class Edit>
  requires std::is_invocable_r_v<EditResult, Edit&>
[[nodiscard]] boost::asio::awaitable<EditResult> locked_edit(base::async::Runtime& runtime,
                                                             Edit edit) {
  return await_locked_edit(runtime.spawn_blocking(std::move(edit)));
}

struct NewPeer {
  std::string_view peer_id;
  std::string_view label;
  std::string_view paired_token;  // only its SHA-256 is stored
  records::PeerTier tier = records::PeerTier::TaskDispatcher;
  std::string_view session_id;  // the pairing session whose short-code decisions are consumed
};

namespace blocking {

// Takes the lock, reads the configuration (the default when the file is missing), calls `edit`
// and saves when it says the configuration changed. Gives the configuration as it now stands.
[[nodiscard]] std::expected<records::RemoteControlConfig, std::string> edit_remote_config(
    const fs::path& profile_dir, std::string_view device_id, platform::keychain::Keychain& keychain,
    const std::function<bool(records::RemoteControlConfig&)>& edit, LockTiming timing = {});

// The pairing flow's record of a newly paired peer: an earlier record of the same peer is
// replaced, the new one goes last (created and last seen now), the oldest beyond 32 go, and the
// pairing session's decisions are removed.
[[nodiscard]] std::expected<records::RemoteControlConfig, std::string> record_paired_peer(
    const fs::path& profile_dir, std::string_view device_id, platform::keychain::Keychain& keychain,
    const NewPeer& peer, LockTiming timing = {});

// A returning peer's record: last seen now and the label it gave this time; its id, tier, token
// digest and creation time stay. A peer no longer recorded is not written back.
[[nodiscard]] std::expected<records::RemoteControlConfig, std::string> refresh_paired_peer(
    const fs::path& profile_dir, std::string_view device_id, platform::keychain::Keychain& keychain,
    std::string_view peer_id, std::string_view label, LockTiming timing = {});

// Removes the short-code decisions of one pairing session once consumed; saves only when one
// was removed.
[[nodiscard]] std::expected<records::RemoteControlConfig, std::string> remove_sas_decision(
    const fs::path& profile_dir, std::string_view device_id, platform::keychain::Keychain& keychain,
    std::string_view session_id, LockTiming timing = {});

}  // namespace blocking

// The in-memory steps of the two edits. add_paired_peer places `record` as record_paired_peer
// does; erase_sas_decisions keeps the order of the others and tells whether one was removed.
void add_paired_peer(records::RemoteControlConfig& config, records::PairedPeerRecord record,
                     std::string_view session_id);
bool erase_sas_decisions(records::RemoteControlConfig& config, std::string_view session_id);

}  // namespace kesu::device_agent::remote
