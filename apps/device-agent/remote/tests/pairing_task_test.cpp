// The pairing task against the relay stand-in, through its waits with shortened timings: each way
// it ends at the connect, while it waits for the peer's client_hello, for the encrypted hello and
// for the user's confirmation, and a task cancelled at each wait; what the peer sees, whether the
// ticket goes and what the status shows.
#include "device-agent/remote/pairing.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/select.h"
#include "base/base64.h"
#include "base/fd.h"
#include "device-agent/remote/config_edits.h"
#include "device-agent/remote/plugin_gate.h"
#include "device-agent/remote/state_files.h"
#include "device-agent/remote/tests/session_rig.h"
#include "device-link/protocol/remote_messages.h"
#include "platform/linux/file_keychain.h"

namespace kesu::device_agent::remote {
namespace {

using namespace testing;

// Whether `done` holds within `limit`.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = Clock::now() + limit;
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return done();
}

// The session rig with what pairing adds: the key store, the plugin, an enabled configuration,
// the mint and the pairing stop channel. The pairing task runs as the rig's session task, so the
// rig's end aborts it.
struct PairingRig {
  explicit PairingRig(std::size_t blocking_threads, std::size_t worker_threads = 2)
      : rig(16, blocking_threads, worker_threads) {
    (void)rig.dir.write(std::string("plugins/") + std::string(kRemotePluginId) + "/" +
                            std::string(kPluginManifestFile),
                        kManifest);
    auto config = default_remote_config(kDevice);
    config.enabled = true;
    EXPECT_TRUE(save_remote_config(rig.profile, config, *keychain));
  }

  static constexpr std::string_view kDevice = "device-1";  // the rig's device id
  SessionRig rig;
  std::shared_ptr<platform::keychain::FileKeychain> keychain =
      std::make_shared<platform::keychain::FileKeychain>(rig.dir.root() / "keychain");
  std::pair<ReasonSender, ReasonReceiver> pairing_stop = reason_channel();
  std::shared_ptr<std::atomic<bool>> paired = std::make_shared<std::atomic<bool>>(false);
  std::string peer_key;  // the mobile peer's public key text

  void start(PairingTimings timings) {
    auto context = rig.context();
    context.keychain = keychain;
    PairingInputs inputs{.pairing_stop = pairing_stop.second,
                         .group = rig.group.second,
                         .session_stop = rig.session_stop.second,
                         .paired = paired,
                         .timings = timings};
    rig.started = true;
    rig.session = rig.runtime->spawn(remote_pairing_task(std::move(context), std::move(inputs)));
  }

  [[nodiscard]] bool ticket_on_disk() const { return fs::exists(rig.profile / kRemoteTicketFile); }

  // The mobile peer reads the shown code (the ticket's fragment), sends its client_hello and
  // derives its end of the session.
  void send_client_hello() {
    const auto bytes = kesu::testing::read_bytes(rig.profile / kRemoteTicketFile);
    auto ticket = records::unseal_remote_pair_ticket_keychain(
        *keychain, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(ticket);
    std::string desktop_key;
    std::string psk_text;
    std::string_view fragment = ticket->pair_url_fragment.view();
    while (!fragment.empty()) {
      const auto amp = fragment.find('&');
      const auto pair = fragment.substr(0, amp);
      if (pair.starts_with("p=")) desktop_key = pair.substr(2);
      if (pair.starts_with("k=")) psk_text = pair.substr(2);
      fragment = amp == std::string_view::npos ? std::string_view() : fragment.substr(amp + 1);
    }
    const auto psk_bytes = base::base64::decode_url(psk_text);
    ASSERT_TRUE(psk_bytes);
    auto psk = records::RemotePsk::from_bytes(*psk_bytes);
    ASSERT_TRUE(psk);
    auto ours = records::RemoteEphemeralKeypair::generate();
    ASSERT_TRUE(ours);
    peer_key = base::base64::encode_url(ours->public_key());
    auto hello = protocol::encode_remote_relay_handshake(
        {protocol::RemoteRelayHandshake::ClientHello{.peer_pubkey_b64 = peer_key,
                                                     .peer_id = "phone-1",
                                                     .peer_label = "My phone",
                                                     .paired_token = std::nullopt}});
    ASSERT_TRUE(hello);
    auto derived = std::move(*ours).derive_session_b64(
        desktop_key, *psk, std::vector<std::uint8_t>(kSessionId.begin(), kSessionId.end()),
        records::RemoteRole::Remote);
    ASSERT_TRUE(derived);
    rig.mobile.emplace(std::move(derived->cipher));
    rig.desktop->send_text(std::string(hello->view()));
  }
  void send_hello() {
    rig.send(R"({"type":"hello","peer_id":"phone-1","peer_label":"My phone","peer_pubkey_b64":")" +
             peer_key + R"("})");
  }
};

// Where the test acts.
enum class Wait : std::uint8_t { connect, client_hello, encrypted_hello, confirmation };
// What it does there (none: the wait's deadline passes).
enum class Act : std::uint8_t { none, refuse, supersede, group, stop, drop, cancel };

struct Case {
  const char* what;
  Wait wait;
  Act act;
  std::vector<std::string> peer_sees;  // in order, after what the wait itself brings
  bool ticket_stays;
  const char* relay_state;
  bool deadline_already_past = false;  // the mint's expiry has gone when the socket opens
};

TEST(PairingTask, EndsAtEachWait) {
  const std::string closed = "<closed>";
  const std::string gone = "<ended>";  // the socket went without a Close
  const std::vector<Case> cases = {
      {"connect refused", Wait::connect, Act::refuse, {}, false, "relay_connect_failed"},
      {"connect failed after a newer pairing", Wait::connect, Act::supersede, {}, true, "idle"},

      {"peer's deadline", Wait::client_hello, Act::none, {closed}, false, "ready"},
      {"peer's deadline already past",
       Wait::client_hello,
       Act::none,
       {closed},
       false,
       "ready",
       true},
      {"superseded", Wait::client_hello, Act::supersede, {closed}, true, "waiting_for_peer"},
      {"group", Wait::client_hello, Act::group, {closed}, false, "waiting_for_peer"},
      {"agent stop", Wait::client_hello, Act::stop, {closed}, false, "waiting_for_peer"},
      {"socket lost", Wait::client_hello, Act::drop, {}, false, "waiting_for_peer"},
      {"cancelled", Wait::client_hello, Act::cancel, {gone}, true, "waiting_for_peer"},

      {"hello deadline", Wait::encrypted_hello, Act::none, {closed}, false, "waiting_for_peer"},
      {"superseded after the key agreement: the deadline still ends it",
       Wait::encrypted_hello,
       Act::supersede,
       {closed},
       false,
       "waiting_for_peer"},
      {"group",
       Wait::encrypted_hello,
       Act::group,
       {revoked("remote_disabled"), closed},
       false,
       "waiting_for_peer"},
      {"agent stop",
       Wait::encrypted_hello,
       Act::stop,
       {revoked("local_emergency_stop"), closed},
       false,
       "waiting_for_peer"},
      {"socket lost", Wait::encrypted_hello, Act::drop, {}, false, "waiting_for_peer"},
      {"cancelled", Wait::encrypted_hello, Act::cancel, {gone}, true, "waiting_for_peer"},

      {"confirmation deadline",
       Wait::confirmation,
       Act::none,
       {revoked("sas_timeout"), closed},
       false,
       "ready"},
      {"group",
       Wait::confirmation,
       Act::group,
       {revoked("remote_disabled"), closed},
       false,
       "ready"},
      {"agent stop",
       Wait::confirmation,
       Act::stop,
       {revoked("local_emergency_stop"), closed},
       false,
       "ready"},
      {"socket lost", Wait::confirmation, Act::drop, {}, false, "ready"},
      {"cancelled", Wait::confirmation, Act::cancel, {gone}, true, "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairingRig p(c.deadline_already_past ? 1 : 8);
    auto& rig = p.rig;
    ASSERT_EQ(rig.relay_state(), "idle");
    auto lifetime = 60'000ms;
    if (c.wait == Wait::client_hello && c.act == Act::none)
      lifetime = c.deadline_already_past ? 100ms : 500ms;
    rig.relay.mint(std::string(kSessionId), lifetime);
    if (c.wait == Wait::connect && c.act == Act::refuse) rig.relay.refuse({{503, std::nullopt}});
    if (c.wait == Wait::connect && c.act == Act::supersede) rig.relay.stall(true);
    // The gate waits for the one blocking thread until the mint's expiry has passed.
    if (c.deadline_already_past) rig.hold_pool();
    const bool short_wait = c.act == Act::none || c.act == Act::supersede;
    p.start({.encrypted_hello = c.wait == Wait::encrypted_hello && short_wait ? 600ms : 10'000ms,
             .confirmation = c.wait == Wait::confirmation && short_wait ? 500ms : 60'000ms});
    if (c.deadline_already_past) {
      ASSERT_TRUE(within(30s, [&] { return rig.relay.mints() == 1; }));
      std::this_thread::sleep_for(300ms);
      rig.release_pool();
    }

    if (c.wait == Wait::connect) {
      if (c.act == Act::supersede) {
        ASSERT_TRUE(within(30s, [&] { return rig.relay.attempts().size() == 1; }));
        p.pairing_stop.first.send_replace("superseded_pair_request");
        rig.relay.drop_stalled();
      }
    } else {
      rig.desktop = rig.relay.accept(30s);
      ASSERT_TRUE(rig.desktop);
      EXPECT_EQ(rig.desktop->target, "/v1/remote/ws/s-1?role=desktop");
      ASSERT_TRUE(within(30s, [&] { return rig.relay_state() == "waiting_for_peer"; }));
      if (c.wait != Wait::client_hello || c.act != Act::none) {
        EXPECT_TRUE(p.ticket_on_disk());
      }
      if (c.wait != Wait::client_hello) {
        p.send_client_hello();
        // Nothing tells the peer the desktop has read its client_hello: it waits a moment.
        std::this_thread::sleep_for(200ms);
      }
      if (c.wait == Wait::confirmation) {
        p.send_hello();
        const auto required = rig.receive();
        EXPECT_TRUE(required.starts_with(R"({"type":"sas_required","sas_code":")")) << required;
        auto pending = rig.status->lock().status().pending_sas;
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->session_id, kSessionId);
        EXPECT_EQ(rig.relay_state(), "awaiting_sas");
      }
    }

    switch (c.act) {
      case Act::supersede:
        p.pairing_stop.first.send_replace("superseded_pair_request");
        break;
      case Act::group:
        rig.group.first.send_replace("remote_disabled");
        break;
      case Act::stop:
        rig.controls->request_stop();
        break;
      case Act::drop:
        rig.desktop->drop();
        break;
      case Act::cancel:
        rig.stop_session();
        break;
      default:
        break;
    }
    for (const auto& expected : c.peer_sees)
      EXPECT_EQ(expected == closed ? rig.receive_end() : rig.receive(), expected);
    EXPECT_TRUE(rig.ended_within(30s));
    if (c.wait != Wait::connect && c.peer_sees.empty()) {
      EXPECT_EQ(rig.receive(), "<ended>");
    }

    EXPECT_EQ(p.ticket_on_disk(), c.ticket_stays);
    EXPECT_EQ(rig.status->lock().ticket_session().has_value(), c.ticket_stays);
    EXPECT_EQ(rig.relay_state(), c.relay_state);
    EXPECT_FALSE(rig.status->lock().status().pending_sas);
    EXPECT_FALSE(p.paired->load());
  }
}

// The user's rejection is consumed under the configuration lock, which the shell may hold: the
// edit waits for it on the blocking pool, and the runtime's only worker goes on running tasks.
TEST(PairingTask, ARejectionWaitsForTheLockOffTheRuntimesWorkers) {
  PairingRig p(8, /*worker_threads=*/1);
  auto& rig = p.rig;
  rig.relay.mint(std::string(kSessionId), 60'000ms);
  p.start({.encrypted_hello = 10'000ms, .confirmation = 60'000ms});
  rig.desktop = rig.relay.accept(30s);
  ASSERT_TRUE(rig.desktop);
  ASSERT_TRUE(within(30s, [&] { return rig.relay_state() == "waiting_for_peer"; }));
  p.send_client_hello();
  std::this_thread::sleep_for(200ms);
  p.send_hello();
  ASSERT_TRUE(rig.receive(30s).starts_with(R"({"type":"sas_required")"));

  // A task that counts the runtime's turns.
  auto turns = std::make_shared<std::atomic<int>>(0);
  auto ticker =
      rig.runtime->spawn([](std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
          co_await base::async::sleep_for(ex, 10ms);
          ++*n;
        }
      }(turns));

  // The shell holds the lock; the rejection is in the file. The agent's edit opens the lock file.
  std::optional<ConfigLock> held;
  {
    auto lock = ConfigLock::acquire(rig.profile);
    ASSERT_TRUE(lock);
    held.emplace(std::move(*lock));
  }
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(
      ::inotify_add_watch(watch.get(), (rig.profile / kRemoteConfigLockFile).c_str(), IN_OPEN), 0);
  auto config = load_remote_config(rig.profile, PairingRig::kDevice, *p.keychain).value();
  config.sas_decisions.push_back({.session_id = std::string(kSessionId),
                                  .peer_id = "phone-1",
                                  .action = records::SasAction::Reject,
                                  .tier = records::PeerTier::ReadOnlySupervisor,
                                  .decided_at_ms = unix_ms_now()});
  ASSERT_TRUE(save_remote_config(rig.profile, config, *p.keychain));
  pollfd opened{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&opened, 1, 10'000), 1) << "the agent never went for the lock";
  const int before = turns->load();
  EXPECT_TRUE(within(1500ms, [&] { return turns->load() >= before + 3; }))
      << "the runtime stood still while the edit waited for the lock";
  held.reset();

  EXPECT_EQ(rig.receive(30s), revoked("sas_rejected"));
  EXPECT_TRUE(rig.ended_within(30s));
  ticker.abort();
}

}  // namespace
}  // namespace kesu::device_agent::remote
