// The shell's side of the remote-control files: the sealed configuration read and changed under
// the configuration lock, the agent's ticket and status read and removed, and the page's view of
// all three. The agent's files are written here as the agent writes them (sealed under the same
// key store, the status as its encoder gives it).
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "base/text.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/remote_files.h"
#include "desktop-shell/plugins/remote_view.h"
#include "desktop-shell/plugins/surfaces.h"
#include "desktop-shell/plugins/validation.h"
#include "desktop-shell/plugins/tests/manifests.h"
#include "desktop-shell/records/surface_state.h"
#include "device-link/sealed.h"
#include "platform/sim/memory_keychain.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using kesu::testing::read_bytes;
using testing::lay_out;
using testing::manifest_of;
using testing::put_file;

constexpr std::string_view kDevice = "dev/1";
constexpr std::uint64_t kNow = 1'800'000'000'000;

class RemoteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(plugins_);
    fs::create_directories(profile_);
  }
  void install() { lay_out(plugins_, manifest_of(PluginKind::RemoteControl)); }

  remote::RemoteControlConfig stored() { return load_remote_config(keychain_, profile_, kDevice); }
  void store(const remote::RemoteControlConfig& config) {
    auto sealed = remote::seal_remote_config_keychain(keychain_, config);
    ASSERT_TRUE(sealed);
    put_file(profile_ / kRemoteConfigFile, std::string(sealed->begin(), sealed->end()));
  }
  void put_ticket(std::uint64_t expires, std::uint64_t epoch, std::string_view fragment = "v=1&k=x") {
    remote::RemotePairTicket ticket{.session_id = "t1",
                                    .pair_url_fragment = base::SecretString::from(fragment),
                                    .device_slug = "desk-one",
                                    .expires_at_ms = expires,
                                    .created_at_ms = 1,
                                    .revocation_epoch = epoch};
    auto sealed = remote::seal_remote_pair_ticket_keychain(keychain_, ticket);
    ASSERT_TRUE(sealed);
    put_file(profile_ / kRemoteTicketFile, std::string(sealed->begin(), sealed->end()));
  }
  void put_status(const remote::RemoteControlStatus& status) {
    auto text = remote::encode_remote_status(status);
    ASSERT_TRUE(text);
    put_file(profile_ / kRemoteStatusFile, *text);
  }
  static remote::RemoteControlStatus status_with(std::uint64_t epoch, std::string relay = "ready") {
    return {.plugin_installed = true,
            .enabled = true,
            .connected_peers = {{"s9", "p9", "Phone", remote::PeerTier::ReadOnlySupervisor, 5, 6}},
            .pending_sas = remote::PendingSasRequest{"s1", "p1", "Phone", "123-456", kNow + 1},
            .relay_state = std::move(relay),
            .revocation_epoch = epoch,
            .updated_at_ms = 7};
  }
  RemoteSaved confirm(std::string_view session, bool approve) {
    return confirm_remote_sas(keychain_, plugins_, profile_, kDevice, session, approve);
  }
  nlohmann::json view(bool installed = true) {
    return build_remote_control_view(keychain_, installed, profile_, kDevice, kNow);
  }

  kesu::testing::ScratchDir scratch_;
  fs::path plugins_ = scratch_.root() / "plugins";
  fs::path profile_ = scratch_.root() / "profile";
  platform::keychain::MemoryKeychain keychain_;
};

remote::PairedPeerRecord peer(std::string id) {
  return {id, "Label " + id, std::string(64, 'a'), remote::PeerTier::TaskDispatcher, 1, 2};
}

TEST_F(RemoteFiles, WithoutAUsableFileTheDefaultsAreRead) {
  const auto defaults = stored();
  EXPECT_FALSE(defaults.enabled);
  EXPECT_TRUE(defaults.require_sas_for_new_peer);
  EXPECT_EQ(defaults.default_tier, remote::PeerTier::TaskDispatcher);
  EXPECT_EQ(defaults.revocation_epoch, 0u);
  EXPECT_EQ(defaults.pair_request_nonce, 0u);
  EXPECT_EQ(defaults.device_slug, *remote::default_device_slug(kDevice));

  // A link to a valid file, another key's file, damage: the defaults; the next save replaces it.
  store({.enabled = true, .device_slug = "other-desk"});
  fs::rename(profile_ / kRemoteConfigFile, scratch_.root() / "real");
  fs::create_symlink(scratch_.root() / "real", profile_ / kRemoteConfigFile);
  EXPECT_EQ(stored(), defaults);
  fs::remove(profile_ / kRemoteConfigFile);
  platform::keychain::MemoryKeychain other;
  auto foreign = remote::seal_remote_config_keychain(other, {.enabled = true, .device_slug = "x-y-z"});
  put_file(profile_ / kRemoteConfigFile, std::string(foreign->begin(), foreign->end()));
  EXPECT_EQ(stored(), defaults);
  install();
  ASSERT_TRUE(set_remote_control_enabled(keychain_, plugins_, profile_, kDevice, true));
  EXPECT_TRUE(stored().enabled);
}

TEST_F(RemoteFiles, SwitchingOnNeedsThePluginAndOffRevokesTheSessions) {
  EXPECT_EQ(set_remote_control_enabled(keychain_, plugins_, profile_, kDevice, true).error(),
            "plugin_not_installed");
  EXPECT_FALSE(fs::exists(profile_ / kRemoteConfigFile));

  auto config = stored();
  config.enabled = true;
  config.paired_peers = {peer("p1")};
  config.sas_decisions = {{"s1", "p1", remote::SasAction::Approve, remote::PeerTier::TaskDispatcher, 3}};
  store(config);
  for (auto name : {kRemoteTicketFile, kOldRemoteTicketFile, kRemoteStatusFile, kOldRemoteStatusFile})
    put_file(profile_ / name, "x");
  ASSERT_TRUE(set_remote_control_enabled(keychain_, plugins_, profile_, kDevice, false));
  ASSERT_TRUE(set_remote_control_enabled(keychain_, plugins_, profile_, kDevice, false));
  const auto off = stored();
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.revocation_epoch, 2u);
  EXPECT_TRUE(off.sas_decisions.empty());
  EXPECT_EQ(off.paired_peers, config.paired_peers);
  for (auto name : {kRemoteTicketFile, kOldRemoteTicketFile, kRemoteStatusFile, kOldRemoteStatusFile})
    EXPECT_FALSE(fs::exists(profile_ / name)) << name;

  config.revocation_epoch = UINT64_MAX;
  store(config);
  ASSERT_TRUE(set_remote_control_enabled(keychain_, plugins_, profile_, kDevice, false));
  EXPECT_EQ(stored().revocation_epoch, UINT64_MAX);
}

TEST_F(RemoteFiles, APairingRequestOnlyWhileSwitchedOn) {
  install();
  put_file(profile_ / kRemoteTicketFile, "ticket");
  EXPECT_EQ(request_remote_pairing(keychain_, plugins_, profile_, kDevice).error(),
            "remote_control_disabled");
  EXPECT_EQ(read_bytes(profile_ / kRemoteTicketFile), "ticket");
  EXPECT_FALSE(fs::exists(profile_ / kRemoteConfigFile));

  ASSERT_TRUE(set_remote_control_enabled(keychain_, plugins_, profile_, kDevice, true));
  put_file(profile_ / kOldRemoteTicketFile, "old");
  ASSERT_TRUE(request_remote_pairing(keychain_, plugins_, profile_, kDevice));
  EXPECT_EQ(stored().pair_request_nonce, 1u);
  EXPECT_FALSE(fs::exists(profile_ / kRemoteTicketFile));
  EXPECT_FALSE(fs::exists(profile_ / kOldRemoteTicketFile));
}

TEST_F(RemoteFiles, ConfirmationsKeepTheNewestSixteenAndOnePerSession) {
  install();
  EXPECT_EQ(confirm("s1", false).error(), "remote_control_disabled");
  ASSERT_TRUE(set_remote_control_enabled(keychain_, plugins_, profile_, kDevice, true));
  const struct {
    std::string session;
    bool ok;
  } ids[] = {{std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"a b", false},
             {"", false},                   {"A-z_9", true},                 {"s/1", false}};
  for (const auto& c : ids) {
    const auto done = confirm(c.session, false);
    EXPECT_EQ(done.has_value(), c.ok) << c.session;
    if (!done) {
      EXPECT_EQ(done.error(), "remote_session_invalid");
    }
  }

  // Rejecting s1 to s21: the 16 newest stay, in order; none pending, so no peer is named.
  for (int i = 1; i <= 21; ++i) ASSERT_TRUE(confirm("s" + std::to_string(i), false));
  auto decisions = stored().sas_decisions;
  ASSERT_EQ(decisions.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(decisions[i].session_id, "s" + std::to_string(i + 6));
    EXPECT_EQ(decisions[i].peer_id, "");
    EXPECT_EQ(decisions[i].action, remote::SasAction::Reject);
  }

  // A pending request of the session names its peer; the session's earlier decision goes.
  put_status(status_with(0));
  file_seam::ScopedClock clock([] { return kNow; });
  ASSERT_TRUE(confirm("s1", true));
  ASSERT_TRUE(confirm("s1", true));
  decisions = stored().sas_decisions;
  ASSERT_EQ(decisions.size(), 16u);
  EXPECT_EQ(decisions.back(), (remote::SasDecision{"s1", "p1", remote::SasAction::Approve,
                                                   remote::PeerTier::TaskDispatcher, kNow}));
  EXPECT_EQ(decisions.front().session_id, "s7");
  // A peer given by the caller wins over the status.
  ASSERT_TRUE(confirm_remote_sas(keychain_, plugins_, profile_, kDevice, "s1", true, "p2"));
  EXPECT_EQ(stored().sas_decisions.back().peer_id, "p2");
}

TEST_F(RemoteFiles, SlugsAndPeerIdsFollowTheirRules) {
  const struct {
    std::string slug;
    bool ok;
  } slugs[] = {{"abc", true},
               {std::string(48, 'a'), true},
               {"  desk-1 \t", true},
               {"ab", false},
               {std::string(49, 'a'), false},
               {"-a-", false},
               {"desk-", false},
               {"Desk", false},
               {"de sk", false}};
  for (const auto& c : slugs) {
    put_file(profile_ / kRemoteTicketFile, "ticket");
    const auto done = set_remote_slug(keychain_, profile_, kDevice, c.slug);
    ASSERT_EQ(done.has_value(), c.ok) << c.slug;
    if (c.ok) {
      EXPECT_EQ(stored().device_slug, std::string(base::text::trim(c.slug)));
      EXPECT_FALSE(fs::exists(profile_ / kRemoteTicketFile)) << c.slug;
    } else {
      EXPECT_EQ(done.error(), "remote_slug_invalid");
      EXPECT_TRUE(fs::exists(profile_ / kRemoteTicketFile)) << c.slug;
    }
  }

  auto config = stored();
  config.paired_peers = {peer("a:b/c"), peer("keep"), peer("a:b/c")};
  config.sas_decisions = {{"s1", "a:b/c", remote::SasAction::Approve, {}, 1},
                          {"s2", "keep", remote::SasAction::Reject, {}, 2}};
  store(config);
  put_file(profile_ / kRemoteTicketFile, "ticket");
  EXPECT_EQ(revoke_remote_peer(keychain_, profile_, kDevice, "").error(), "remote_peer_invalid");
  EXPECT_EQ(revoke_remote_peer(keychain_, profile_, kDevice, std::string(129, 'p')).error(),
            "remote_peer_invalid");
  EXPECT_EQ(revoke_remote_peer(keychain_, profile_, kDevice, "a b").error(), "remote_peer_invalid");
  ASSERT_TRUE(revoke_remote_peer(keychain_, profile_, kDevice, "a:b/c"));
  EXPECT_EQ(stored().paired_peers, std::vector{peer("keep")});
  ASSERT_EQ(stored().sas_decisions.size(), 1u);
  EXPECT_EQ(stored().sas_decisions[0].peer_id, "keep");
  EXPECT_TRUE(fs::exists(profile_ / kRemoteTicketFile));

  ASSERT_TRUE(revoke_all_remote_config(keychain_, profile_, kDevice));
  EXPECT_TRUE(stored().paired_peers.empty());
  EXPECT_EQ(stored().revocation_epoch, 1u);
  EXPECT_FALSE(fs::exists(profile_ / kRemoteTicketFile));
}

TEST_F(RemoteFiles, AHeldLockLeavesTheFileAsItWas) {
  install();
  store({.enabled = false, .device_slug = "desk-one"});
  const std::string before = read_bytes(profile_ / kRemoteConfigFile);
  const int held = ::open((profile_ / remote::kRemoteConfigLockFile).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  put_file(profile_ / kRemoteStatusFile, "status");
  const auto done = edit_remote_config(
      keychain_, profile_, kDevice,
      [&](remote::RemoteControlConfig& c) -> std::optional<std::string> {
        c.enabled = true;
        remove_remote_status_files(profile_);
        return std::nullopt;
      },
      {std::chrono::milliseconds(5), std::chrono::milliseconds(50)});
  EXPECT_EQ(done.error(), "remote_config_save_failed");
  EXPECT_EQ(read_bytes(profile_ / kRemoteConfigFile), before);
  EXPECT_TRUE(fs::exists(profile_ / kRemoteStatusFile));
  // Forgetting the plugin waits for the lock too, and touches nothing without it.
  EXPECT_EQ(forget_plugin_state(keychain_, profile_, kRemoteControlPluginId, true,
                                {std::chrono::milliseconds(5), std::chrono::milliseconds(50)})
                .error(),
            "remote_config_save_failed");
  EXPECT_EQ(read_bytes(profile_ / kRemoteConfigFile), before);
  EXPECT_TRUE(fs::exists(profile_ / kRemoteStatusFile));
  ::close(held);
  ASSERT_TRUE(set_remote_control_enabled(keychain_, plugins_, profile_, kDevice, true));
}

TEST_F(RemoteFiles, ForgettingTheRemoteControlPluginRemovesItsFilesAndKey) {
  EXPECT_TRUE(forget_plugin_state(keychain_, profile_, kRemoteControlPluginId, true));
  store({.enabled = true, .device_slug = "desk-one"});
  for (auto name : {kRemoteTicketFile, kOldRemoteTicketFile, kRemoteStatusFile, kOldRemoteStatusFile})
    put_file(profile_ / name, "x");
  ASSERT_TRUE(forget_plugin_state(keychain_, profile_, kRemoteControlPluginId, true));
  for (auto name : {kRemoteConfigFile, kRemoteTicketFile, kOldRemoteTicketFile, kRemoteStatusFile,
                    kOldRemoteStatusFile})
    EXPECT_FALSE(fs::exists(profile_ / name)) << name;
  const auto key = keychain_.copy_generic_password(device_link::sealed::macos_keychain::kRemoteControlKey.service,
                                                   device_link::sealed::macos_keychain::kRemoteControlKey.account);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->status, platform::keychain::kItemNotFound);

  // The ambient surface is remembered as uninstalled, active or not.
  ASSERT_TRUE(forget_plugin_state(keychain_, profile_, kAmbientSurfaceId, false));
  const auto surfaces = load_surface_state(profile_);
  EXPECT_TRUE(surfaces.initialized);
  EXPECT_TRUE(surfaces.default_uninstalled);
}

TEST_F(RemoteFiles, TheViewShowsOnlyWhatIsCurrent) {
  store({.enabled = true, .device_slug = "desk-one", .paired_peers = {peer("p1")}});
  EXPECT_EQ(view(false).dump(),
            R"({"connected_peers":[],"default_tier":"task_dispatcher","device_slug":")" +
                *remote::default_device_slug(kDevice) +
                R"(","enabled":false,"installed":false,"paired_peers":[],"pending_sas":null,"relay_state":"uninstalled","require_sas_for_new_peer":true,"revocation_epoch":0,"ticket":null})");

  // Installed and on, with a current status and ticket: everything shows, no token digest.
  put_status(status_with(0));
  put_ticket(kNow + 1, 0);
  EXPECT_EQ(view().dump(),
            R"({"connected_peers":[{"connected_at_ms":5,"last_activity_ms":6,"peer_id":"p9","peer_label":"Phone","session_id":"s9","tier":"read_only_supervisor"}],"default_tier":"task_dispatcher","device_slug":"desk-one","enabled":true,"installed":true,"paired_peers":[{"created_at_ms":1,"label":"Label p1","last_seen_ms":2,"peer_id":"p1","tier":"task_dispatcher"}],"pending_sas":{"expires_at_ms":1800000000001,"peer_id":"p1","peer_label":"Phone","sas_code":"123-456","session_id":"s1"},"relay_state":"ready","require_sas_for_new_peer":true,"revocation_epoch":0,"ticket":{"device_slug":"desk-one","expires_at_ms":1800000000001,"pair_url_fragment":"v=1&k=x","session_id":"t1"}})");

  const auto members = [&](const char* a, const char* b, const char* c) {
    const auto v = view();
    return v[a].dump() + " " + v[b].dump() + " " + v[c].dump();
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string expected;  // connected_peers size, pending_sas, relay_state
  };
  const Case cases[] = {
      {"status of an older epoch", [&] { put_status(status_with(7)); }, R"([] null "idle")"},
      {"status switched off",
       [&] {
         auto s = status_with(0);
         s.enabled = false;
         put_status(s);
       },
       R"([] null "idle")"},
      {"status without the plugin",
       [&] {
         auto s = status_with(0);
         s.plugin_installed = false;
         put_status(s);
       },
       R"([] null "idle")"},
      {"empty relay state, request expiring now",
       [&] {
         auto s = status_with(0, "");
         s.connected_peers.clear();
         s.pending_sas->expires_at_ms = kNow;
         put_status(s);
       },
       R"([] null "idle")"},
      {"no status", [&] { fs::remove(profile_ / kRemoteStatusFile); }, R"([] null "idle")"},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(members("connected_peers", "pending_sas", "relay_state"), c.expected) << c.what;
  }

  const struct {
    const char* what;
    std::function<void()> arrange;
  } stale_tickets[] = {
      {"expiring now", [&] { put_ticket(kNow, 0); }},
      {"another epoch", [&] { put_ticket(kNow + 1, 3); }},
      {"too long", [&] { put_file(profile_ / kRemoteTicketFile, std::string(65537, 'x')); }},
      {"another key",
       [&] {
         platform::keychain::MemoryKeychain other;
         remote::RemotePairTicket t{.session_id = "t", .pair_url_fragment = {}, .device_slug = "d-d-d",
                                    .expires_at_ms = kNow + 1, .created_at_ms = 0, .revocation_epoch = 0};
         auto sealed = remote::seal_remote_pair_ticket_keychain(other, t);
         put_file(profile_ / kRemoteTicketFile, std::string(sealed->begin(), sealed->end()));
       }},
  };
  for (const auto& c : stale_tickets) {
    c.arrange();
    EXPECT_EQ(view()["ticket"], nullptr) << c.what;
  }

  // Switched off: the peers stay listed, nothing of the agent's is used.
  put_ticket(kNow + 1, 0);
  put_status(status_with(0));
  store({.enabled = false, .device_slug = "desk-one", .paired_peers = {peer("p1"), peer("p2")}});
  const auto off = view();
  EXPECT_EQ(off["paired_peers"].size(), 2u);
  EXPECT_EQ(off["relay_state"], "disabled");
  EXPECT_EQ(off["connected_peers"], nlohmann::json::array());
  EXPECT_EQ(off["ticket"], nullptr);
  EXPECT_EQ(off["pending_sas"], nullptr);
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
