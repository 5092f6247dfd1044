#include "desktop-shell/plugins/remote_view.h"

#include <sys/stat.h>

#include <chrono>

#include "base/private_file.h"
#include "base/secret.h"
#include "desktop-shell/plugins/remote_files.h"

namespace kesu::desktop_shell::plugins {
namespace {

using Json = nlohmann::json;

std::string_view tier_text(remote::PeerTier tier) {
  return tier == remote::PeerTier::ReadOnlySupervisor ? "read_only_supervisor" : "task_dispatcher";
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Json base_view(bool installed, const remote::RemoteControlConfig& config) {
  Json view = Json::object();
  view["installed"] = installed;
  view["enabled"] = config.enabled;
  view["device_slug"] = config.device_slug;
  view["require_sas_for_new_peer"] = config.require_sas_for_new_peer;
  view["default_tier"] = tier_text(config.default_tier);
  view["revocation_epoch"] = config.revocation_epoch;
  view["paired_peers"] = Json::array();
  view["connected_peers"] = Json::array();
  view["pending_sas"] = nullptr;
  view["relay_state"] = "uninstalled";
  view["ticket"] = nullptr;
  return view;
}

// The ticket when it opens, is unexpired and of the configuration's epoch; the opened fragment is
// wiped on every path (SecretString).
Json current_ticket(platform::keychain::Keychain& keychain, const std::filesystem::path& profile,
                    std::uint64_t epoch, std::uint64_t now) {
  const auto path = profile / kRemoteTicketFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxRemoteTicketBytes) {
    return nullptr;
  }
  auto bytes = base::private_file::read_bounded(path, kMaxRemoteTicketBytes);
  if (!bytes) return nullptr;
  auto ticket = remote::unseal_remote_pair_ticket_keychain(
      keychain, {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  base::secure_wipe(bytes->data(), bytes->size());
  if (!ticket || now >= ticket->expires_at_ms || ticket->revocation_epoch != epoch) return nullptr;
  Json shown = Json::object();
  shown["session_id"] = ticket->session_id;
  shown["pair_url_fragment"] = std::string(ticket->pair_url_fragment.view());
  shown["device_slug"] = ticket->device_slug;
  shown["expires_at_ms"] = ticket->expires_at_ms;
  return shown;
}

}  // namespace

Json build_remote_control_view(platform::keychain::Keychain& keychain, bool installed,
                               const std::filesystem::path& profile_dir,
                               std::string_view slug_seed) {
  return build_remote_control_view(keychain, installed, profile_dir, slug_seed, wall_clock_ms());
}

Json build_remote_control_view(platform::keychain::Keychain& keychain, bool installed,
                               const std::filesystem::path& profile_dir,
                               std::string_view slug_seed, std::uint64_t now) {
  if (!installed) return base_view(false, default_remote_config(slug_seed));
  const auto config = load_remote_config(keychain, profile_dir, slug_seed);
  Json view = base_view(true, config);
  for (const auto& peer : config.paired_peers) {
    view["paired_peers"].push_back({{"peer_id", peer.peer_id},
                                    {"label", peer.label},
                                    {"tier", tier_text(peer.tier)},
                                    {"created_at_ms", peer.created_at_ms},
                                    {"last_seen_ms", peer.last_seen_ms}});
  }
  if (!config.enabled) {
    view["relay_state"] = "disabled";
    return view;
  }
  auto status = load_remote_status(profile_dir);
  if (status && (!status->plugin_installed || !status->enabled ||
                 status->revocation_epoch != config.revocation_epoch)) {
    status.reset();
  }
  view["relay_state"] = "idle";
  if (status) {
    for (const auto& peer : status->connected_peers) {
      view["connected_peers"].push_back({{"session_id", peer.session_id},
                                         {"peer_id", peer.peer_id},
                                         {"peer_label", peer.peer_label},
                                         {"tier", tier_text(peer.tier)},
                                         {"connected_at_ms", peer.connected_at_ms},
                                         {"last_activity_ms", peer.last_activity_ms}});
    }
    if (const auto& pending = status->pending_sas; pending && pending->expires_at_ms > now) {
      view["pending_sas"] = {{"session_id", pending->session_id},
                             {"peer_id", pending->peer_id},
                             {"peer_label", pending->peer_label},
                             {"sas_code", pending->sas_code},
                             {"expires_at_ms", pending->expires_at_ms}};
    }
    if (!status->relay_state.empty()) view["relay_state"] = status->relay_state;
  }
  view["ticket"] = current_ticket(keychain, profile_dir, config.revocation_epoch, now);
  return view;
}

}  // namespace kesu::desktop_shell::plugins
