#include "desktop-shell/plugins/remote_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/private_file.h"
#include "base/text.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/plugins/surfaces.h"
#include "desktop-shell/plugins/validation.h"
#include "desktop-shell/records/settings_file.h"
#include "desktop-shell/records/surface_state.h"
#include "device-link/sealed.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSaveFailed = "remote_config_save_failed";
constexpr std::string_view kSealFailed = "remote_config_seal_failed";

void raise(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  auto bytes = base::private_file::read_bounded(path, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

bool remote_plugin_installed(const fs::path& plugins_dir) {
  const auto found = find_installed_plugin(plugins_dir, kRemoteControlPluginId);
  return found && found->manifest.kind == PluginKind::RemoteControl;
}

remote::RemoteControlConfig default_remote_config(std::string_view slug_seed) {
  // Without SHA-256 there is no slug; sealing then refuses the empty one.
  return {.device_slug = remote::default_device_slug(slug_seed).value_or(std::string())};
}

remote::RemoteControlConfig load_remote_config(platform::keychain::Keychain& keychain,
                                               const fs::path& profile_dir,
                                               std::string_view slug_seed) {
  const auto bytes = read_small_file(profile_dir / kRemoteConfigFile, kMaxRemoteFileBytes);
  if (!bytes) return default_remote_config(slug_seed);
  auto config = remote::unseal_remote_config_keychain(
      keychain, {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  if (!config) return default_remote_config(slug_seed);
  return std::move(*config);
}

std::optional<remote::RemoteControlStatus> load_remote_status(const fs::path& profile_dir) {
  const auto bytes = read_small_file(profile_dir / kRemoteStatusFile, kMaxRemoteFileBytes);
  if (!bytes) return std::nullopt;
  auto status = remote::decode_remote_status(*bytes);
  if (!status) return std::nullopt;
  return std::move(*status);
}

void remove_pair_ticket_files(const fs::path& profile_dir) {
  ::unlink((profile_dir / kRemoteTicketFile).c_str());
  ::unlink((profile_dir / kOldRemoteTicketFile).c_str());
}

void remove_remote_status_files(const fs::path& profile_dir) {
  ::unlink((profile_dir / kRemoteStatusFile).c_str());
  ::unlink((profile_dir / kOldRemoteStatusFile).c_str());
}

RemoteSaved edit_remote_config(platform::keychain::Keychain& keychain, const fs::path& profile_dir,
                               std::string_view slug_seed, const RemoteChange& change,
                               remote::LockTiming timing) {
  const auto lock = remote::ConfigLock::acquire(profile_dir, timing);
  if (!lock) return std::unexpected(std::string(kSaveFailed));
  auto config = load_remote_config(keychain, profile_dir, slug_seed);
  if (auto refused = change(config)) return std::unexpected(std::move(*refused));
  auto sealed = remote::seal_remote_config_keychain(keychain, config);
  if (!sealed) return std::unexpected(std::string(kSealFailed));
  const std::string_view bytes(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  if (!write_settings_file(profile_dir, kRemoteConfigFile, bytes)) {
    return std::unexpected(std::string(kSaveFailed));
  }
  return config;
}

RemoteSaved set_remote_control_enabled(platform::keychain::Keychain& keychain,
                                       const fs::path& plugins_dir, const fs::path& profile_dir,
                                       std::string_view slug_seed, bool enabled) {
  if (enabled && !remote_plugin_installed(plugins_dir)) {
    return std::unexpected(std::string("plugin_not_installed"));
  }
  return edit_remote_config(keychain, profile_dir, slug_seed,
                            [&](remote::RemoteControlConfig& config) -> std::optional<std::string> {
                              config.enabled = enabled;
                              if (enabled) return std::nullopt;
                              raise(config.revocation_epoch);
                              config.sas_decisions.clear();
                              remove_pair_ticket_files(profile_dir);
                              remove_remote_status_files(profile_dir);
                              return std::nullopt;
                            });
}

RemoteSaved request_remote_pairing(platform::keychain::Keychain& keychain,
                                   const fs::path& plugins_dir, const fs::path& profile_dir,
                                   std::string_view slug_seed) {
  if (!remote_plugin_installed(plugins_dir)) {
    return std::unexpected(std::string("plugin_not_installed"));
  }
  return edit_remote_config(keychain, profile_dir, slug_seed,
                            [&](remote::RemoteControlConfig& config) -> std::optional<std::string> {
                              if (!config.enabled) return "remote_control_disabled";
                              remove_pair_ticket_files(profile_dir);
                              raise(config.pair_request_nonce);
                              return std::nullopt;
                            });
}

bool is_remote_session_id(std::string_view text) {
  return is_identifier(text);
}

RemoteSaved confirm_remote_sas(platform::keychain::Keychain& keychain, const fs::path& plugins_dir,
                               const fs::path& profile_dir, std::string_view slug_seed,
                               std::string_view session_id, bool approve,
                               const std::optional<std::string>& peer_id) {
  if (!remote_plugin_installed(plugins_dir)) {
    return std::unexpected(std::string("plugin_not_installed"));
  }
  if (!is_remote_session_id(session_id)) {
    return std::unexpected(std::string("remote_session_invalid"));
  }
  return edit_remote_config(
      keychain, profile_dir, slug_seed,
      [&](remote::RemoteControlConfig& config) -> std::optional<std::string> {
        if (!config.enabled) return "remote_control_disabled";
        std::string peer;
        if (peer_id) {
          peer = *peer_id;
        } else if (const auto status = load_remote_status(profile_dir);
                   status && status->pending_sas && status->pending_sas->session_id == session_id) {
          peer = status->pending_sas->peer_id;
        }
        auto& decisions = config.sas_decisions;
        std::erase_if(decisions, [&](const auto& d) { return d.session_id == session_id; });
        if (decisions.size() >= kMaxSasDecisions) {
          decisions.erase(decisions.begin(),
                          decisions.end() - static_cast<std::ptrdiff_t>(kMaxSasDecisions - 1));
        }
        decisions.push_back({.session_id = std::string(session_id),
                             .peer_id = std::move(peer),
                             .action = approve ? remote::SasAction::Approve
                                               : remote::SasAction::Reject,
                             .tier = config.default_tier,
                             .decided_at_ms = file_seam::now_ms()});
        return std::nullopt;
      });
}

std::optional<std::string> checked_device_slug(std::string_view slug) {
  const std::string_view trimmed = base::text::trim(slug);
  if (!remote::validate_device_slug(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

RemoteSaved set_remote_slug(platform::keychain::Keychain& keychain, const fs::path& profile_dir,
                            std::string_view slug_seed, std::string_view slug) {
  const auto checked = checked_device_slug(slug);
  if (!checked) return std::unexpected(std::string("remote_slug_invalid"));
  auto saved = edit_remote_config(
      keychain, profile_dir, slug_seed,
      [&](remote::RemoteControlConfig& config) -> std::optional<std::string> {
        config.device_slug = *checked;
        return std::nullopt;
      });
  if (saved) remove_pair_ticket_files(profile_dir);
  return saved;
}

bool is_remote_peer_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 && path_like_chars(text);
}

RemoteSaved revoke_remote_peer(platform::keychain::Keychain& keychain, const fs::path& profile_dir,
                               std::string_view slug_seed, std::string_view peer_id) {
  if (!is_remote_peer_id(peer_id)) return std::unexpected(std::string("remote_peer_invalid"));
  return edit_remote_config(
      keychain, profile_dir, slug_seed,
      [&](remote::RemoteControlConfig& config) -> std::optional<std::string> {
        std::erase_if(config.paired_peers, [&](const auto& p) { return p.peer_id == peer_id; });
        std::erase_if(config.sas_decisions, [&](const auto& d) { return d.peer_id == peer_id; });
        return std::nullopt;
      });
}

RemoteSaved revoke_all_remote_config(platform::keychain::Keychain& keychain,
                                     const fs::path& profile_dir, std::string_view slug_seed) {
  auto saved = edit_remote_config(
      keychain, profile_dir, slug_seed,
      [](remote::RemoteControlConfig& config) -> std::optional<std::string> {
        config.revoke_all();
        return std::nullopt;
      });
  if (saved) {
    remove_pair_ticket_files(profile_dir);
    remove_remote_status_files(profile_dir);
  }
  return saved;
}

std::expected<void, std::string> forget_plugin_state(platform::keychain::Keychain& keychain,
                                                     const fs::path& profile_dir,
                                                     std::string_view id,
                                                     bool remote_control_plugin,
                                                     remote::LockTiming timing) {
  SurfaceStateFile state = load_surface_state(profile_dir);
  bool changed = false;
  if (state.active_id && *state.active_id == id) {
    state.active_id.reset();
    state.override_spec.reset();
    changed = true;
  }
  if (id == kAmbientSurfaceId) {
    state.initialized = true;
    state.default_uninstalled = true;
    state.override_spec.reset();
    changed = true;
  }
  if (changed) {
    if (auto saved = save_surface_state(profile_dir, state); !saved) return saved;
  }
  if (remote_control_plugin) {
    // The configuration goes under the lock, as every writer's change does; without it nothing
    // of remote control is touched.
    const auto lock = remote::ConfigLock::acquire(profile_dir, timing);
    if (!lock) return std::unexpected(std::string(kSaveFailed));
    remove_pair_ticket_files(profile_dir);
    remove_remote_status_files(profile_dir);
    ::unlink((profile_dir / kRemoteConfigFile).c_str());
    (void)keychain.delete_generic_password(device_link::sealed::macos_keychain::kRemoteControlKey.service,
                                           device_link::sealed::macos_keychain::kRemoteControlKey.account);
  }
  return {};
}

}  // namespace kesu::desktop_shell::plugins
