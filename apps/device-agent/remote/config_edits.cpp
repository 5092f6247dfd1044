#include "device-agent/remote/config_edits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/sha256.h"

namespace kesu::device_agent::remote {

void add_paired_peer(records::RemoteControlConfig& config, records::PairedPeerRecord record,
                     std::string_view session_id) {
  auto& peers = config.paired_peers;
  std::erase_if(peers, [&](const auto& p) { return p.peer_id == record.peer_id; });
  peers.push_back(std::move(record));
  if (peers.size() > kMaxPairedPeers)
    peers.erase(peers.begin(), peers.end() - static_cast<std::ptrdiff_t>(kMaxPairedPeers));
  erase_sas_decisions(config, session_id);
}

bool erase_sas_decisions(records::RemoteControlConfig& config, std::string_view session_id) {
  return std::erase_if(config.sas_decisions,
                       [&](const auto& d) { return d.session_id == session_id; }) != 0;
}

boost::asio::awaitable<EditResult> await_locked_edit(base::async::Task<EditResult> job) {
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string("config_edit_failed"));
  co_return std::move(*done);
}

namespace blocking {

std::expected<records::RemoteControlConfig, std::string> edit_remote_config(
    const fs::path& profile_dir, std::string_view device_id, platform::keychain::Keychain& keychain,
    const std::function<bool(records::RemoteControlConfig&)>& edit, LockTiming timing) {
  auto lock = ConfigLock::acquire(profile_dir, timing);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto read = read_remote_config_file(profile_dir, device_id, keychain);
  // A link in the file's place is left to the writer, which refuses to replace it.
  if (read.state == ConfigFileState::unusable || read.state == ConfigFileState::unreadable)
    return std::unexpected(std::string("config_unusable"));
  if (!edit(read.config)) return std::move(read.config);
  if (auto saved = save_remote_config(profile_dir, read.config, keychain); !saved)
    return std::unexpected(std::move(saved.error()));
  return std::move(read.config);
}

std::expected<records::RemoteControlConfig, std::string> record_paired_peer(
    const fs::path& profile_dir, std::string_view device_id, platform::keychain::Keychain& keychain,
    const NewPeer& peer, LockTiming timing) {
  auto digest = base::sha256::hex(peer.paired_token);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return edit_remote_config(
      profile_dir, device_id, keychain,
      [&](records::RemoteControlConfig& config) {
        const std::uint64_t now = unix_ms_now();
        add_paired_peer(config,
                        {.peer_id = std::string(peer.peer_id),
                         .label = std::string(peer.label),
                         .paired_token_sha256 = *digest,
                         .tier = peer.tier,
                         .created_at_ms = now,
                         .last_seen_ms = now},
                        peer.session_id);
        return true;
      },
      timing);
}

std::expected<records::RemoteControlConfig, std::string> remove_sas_decision(
    const fs::path& profile_dir, std::string_view device_id, platform::keychain::Keychain& keychain,
    std::string_view session_id, LockTiming timing) {
  return edit_remote_config(
      profile_dir, device_id, keychain,
      [&](records::RemoteControlConfig& config) { return erase_sas_decisions(config, session_id); },
      timing);
}

std::expected<records::RemoteControlConfig, std::string> refresh_paired_peer(
    const fs::path& profile_dir, std::string_view device_id, platform::keychain::Keychain& keychain,
    std::string_view peer_id, std::string_view label, LockTiming timing) {
  return edit_remote_config(
      profile_dir, device_id, keychain,
      [&](records::RemoteControlConfig& config) {
        for (auto& record : config.paired_peers) {
          if (record.peer_id != peer_id) continue;
          record.last_seen_ms = unix_ms_now();
          record.label = std::string(label);
          return true;
        }
        return false;
      },
      timing);
}

}  // namespace blocking

}  // namespace kesu::device_agent::remote
