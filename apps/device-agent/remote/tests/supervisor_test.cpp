// The remote-control supervisor driven one cycle at a time (each cycle() call stands for one tick
// of its 150 ms clock) over a real profile folder whose files the test rewrites between cycles,
// with stand-in pairing and reconnect tasks that record what they are told. The run loop itself:
// a local stop and the end of relay support.
#include "device-agent/remote/supervisor.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/optional_branch.h"
#include "base/async/select.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/remote/plugin_gate.h"
#include "device-agent/remote/tests/session_rig.h"
#include "device-link/remote/remote_records.h"
#include "platform/linux/file_keychain.h"
#include "ui/capture/pacing.h"

namespace kesu::device_agent::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDevice = "device-1";
using testing::kManifest;
// What a stand-in task was started with and what it was told.
struct FakeTask {
  std::string kind;  // "pairing" or "reconnect"
  std::string session_id;
  std::uint64_t epoch = 0;
  std::shared_ptr<std::atomic<bool>> paired;
  std::shared_ptr<PeerIdCell> cell;
  bool deaf = false;  // ignores every signal: only a cancellation ends it
  std::mutex mutex;
  std::optional<std::string> told;
  std::atomic<bool> ended{false};

  [[nodiscard]] std::optional<std::string> reason() {
    std::lock_guard lock(mutex);
    return told;
  }
};

struct EndMark {
  FakeTask& task;
  ~EndMark() { task.ended.store(true); }
};

asio::awaitable<void> fake_task(std::shared_ptr<FakeTask> task, ReasonReceiver group,
                                ReasonReceiver stop, std::optional<ReasonReceiver> pairing_stop) {
  const EndMark mark{*task};
  for (;;) {
    std::optional<std::string> reason = stop.borrow();
    if (!reason && pairing_stop) reason = pairing_stop->borrow();
    if (!reason) reason = group.borrow();
    if (reason && !task->deaf) {
      std::lock_guard lock(task->mutex);
      task->told = reason;
      co_return;
    }
    auto pairing =
        base::async::maybe(pairing_stop ? std::optional(pairing_stop->changed()) : std::nullopt);
    (void)co_await base::async::select(group.changed(), stop.changed(), std::move(pairing));
  }
}

struct SupervisorRig {
  SupervisorRig() {
    fs::create_directories(profile);
    install_plugin();
  }
  ~SupervisorRig() {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) (void)t.blocking_join();
  }

  std::unique_ptr<base::async::Runtime> runtime =
      *base::async::Runtime::create({.worker_threads = 2});
  kesu::testing::ScratchDir dir{"kesu-supervisor"};
  fs::path profile = dir.root() / "profile";
  fs::path plugins = dir.root() / "plugins";
  std::shared_ptr<platform::keychain::FileKeychain> keychain =
      std::make_shared<platform::keychain::FileKeychain>(dir.root() / "keychain");
  std::shared_ptr<AgentControls> controls = AgentControls::create();
  ui::capture_common::CapturePacing pacing;
  capture::CaptureDemand demand = capture::CaptureDemand::create(pacing);
  std::pair<base::async::watch::Sender<bool>, base::async::watch::Receiver<bool>> relay =
      base::async::watch::channel(true);
  std::vector<std::shared_ptr<FakeTask>> started;
  std::vector<base::async::Task<void>> tasks;
  bool next_deaf = false;
  std::optional<RemoteSupervisor> supervisor;

  void install_plugin() {
    (void)dir.write("plugins/vaxo.remote-control/vaxo-plugin.json", kManifest);
  }
  void remove_plugin() { fs::remove_all(plugins / kRemotePluginId); }

  // Rewrites the sealed configuration (a new file, so a new signature).
  void save(const std::function<void(records::RemoteControlConfig&)>& edit) {
    auto config =
        load_remote_config(profile, kDevice, *keychain).value_or(default_remote_config(kDevice));
    edit(config);
    ASSERT_TRUE(save_remote_config(profile, config, *keychain));
  }
  void enable_with_peers(std::vector<std::string> peers, std::uint64_t pair_request = 0) {
    save([&](records::RemoteControlConfig& c) {
      c.enabled = true;
      c.pair_request_nonce = pair_request;
      for (auto& p : peers)
        c.paired_peers.push_back({.peer_id = p,
                                  .label = "phone",
                                  .paired_token_sha256 = std::string(64, 'a'),
                                  .tier = records::PeerTier::TaskDispatcher,
                                  .created_at_ms = 1,
                                  .last_seen_ms = 1});
    });
  }

  SupervisorTaskStarters fakes() {
    auto start = [this](std::string kind, std::uint64_t epoch, ReasonReceiver group,
                        ReasonReceiver stop, std::optional<ReasonReceiver> pairing_stop,
                        std::shared_ptr<PeerIdCell> cell, std::shared_ptr<std::atomic<bool>> paired,
                        std::string session) {
      auto task = std::make_shared<FakeTask>();
      task->kind = std::move(kind);
      task->session_id = std::move(session);
      task->epoch = epoch;
      task->cell = std::move(cell);
      task->paired = std::move(paired);
      task->deaf = next_deaf;
      started.push_back(task);
      auto handle = runtime->spawn(
          fake_task(task, std::move(group), std::move(stop), std::move(pairing_stop)));
      tasks.push_back(handle);
      return handle;
    };
    return {.pairing =
                [start](RemoteTaskContext, PairingInputs in) {
                  return start("pairing", in.start_epoch, std::move(in.group),
                               std::move(in.session_stop), std::move(in.pairing_stop), in.peer_id,
                               in.paired, "");
                },
            .reconnect =
                [start](RemoteTaskContext, ReconnectInputs in) {
                  return start("reconnect", in.start_epoch, std::move(in.group),
                               std::move(in.session_stop), std::nullopt, in.peer_id, nullptr,
                               in.request.session_id);
                }};
  }

  void create() {
    auto [requests_tx, requests_rx] = base::async::channel<RemoteReconnectRequest>(8);
    requests = std::move(requests_tx);
    auto [control_tx, control_rx] = base::async::channel<protocol::ControlClientMessage>(16);
    control = std::move(control_rx);
    RemoteTaskContext context{
        .runtime = runtime.get(),
        .profile_dir = profile,
        .plugins_dir = plugins,
        .device_id = std::string(kDevice),
        .endpoint = "http://127.0.0.1:9",
        .token = nullptr,
        .allow_loopback_development = true,
        .controls = controls,
        .demand = demand,
        .status = nullptr,
        .network = {base::async::watch::channel<std::uint64_t>(0).second,
                    std::make_shared<std::atomic<std::uint64_t>>(0)},
        .frames = base::async::watch::channel(capture::LatestCaptureState{}).second,
        .projections =
            base::async::watch::channel<std::optional<protocol::RemoteProjectionSnapshot>>(
                std::nullopt)
                .second,
        .control = std::move(control_tx),
        .keychain = keychain};
    supervisor.emplace(SupervisorInputs{.context = std::move(context),
                                        .relay_supported = relay.second,
                                        .reconnect_requests = std::move(requests_rx),
                                        .starters = fakes()});
  }
  void start() {
    create();
    runtime->block_on(supervisor->start());
  }
  void cycle() { runtime->block_on(supervisor->cycle()); }
  void request(std::string peer, std::string nonce = "nonce-0123456789abc",
               std::string session = "r-1") {
    supervisor->take_request({std::move(session), std::move(peer), std::move(nonce)});
  }

  // Waits until the task has ended (the stand-ins end as soon as they are told).
  static bool ended(FakeTask& task) {
    const auto until = Clock::now() + 5s;
    while (!task.ended.load() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    return task.ended.load();
  }
  // The status file as the shell reads it, after the queued writes; "" when there is none.
  std::string status_file() {
    supervisor->status()->flush();
    if (!fs::exists(profile / kRemoteStatusFile)) return "";
    return kesu::testing::read_bytes(profile / kRemoteStatusFile);
  }
  std::string relay_state() {
    auto text = status_file();
    auto at = text.find(R"("relay_state":")");
    if (at == std::string::npos) return "<none>";
    at += 15;
    return text.substr(at, text.find('"', at) - at);
  }
  bool enabled_in_file() { return status_file().find(R"("enabled":true)") != std::string::npos; }
  void touch_ticket() { (void)dir.write("profile/remote-control.ticket.sealed", "x"); }

  std::optional<base::async::Sender<RemoteReconnectRequest>> requests;
  std::optional<base::async::Receiver<protocol::ControlClientMessage>> control;
};

// One running session of phone-1, then one change of the files or the link per case: what the
// session is told and what the status file shows afterwards.
TEST(RemoteSupervisor, EndsSessionsWithTheReasonOfTheChange) {
  struct Case {
    const char* what;
    std::function<void(SupervisorRig&)> change;
    std::string told;
    std::string relay_state;  // "<gone>": no status file
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"plugin removed", [](SupervisorRig& r) { r.remove_plugin(); }, "plugin_uninstalled",
       "<gone>", false},
      {"switched off", [](SupervisorRig& r) { r.save([](auto& c) { c.enabled = false; }); },
       "remote_disabled", "idle", false},
      {"configuration no longer opens",
       [](SupervisorRig& r) { (void)r.dir.write("profile/remote-control.config.sealed", "junk"); },
       "remote_disabled", "idle", false},
      {"every peer revoked", [](SupervisorRig& r) { r.save([](auto& c) { c.revoke_all(); }); },
       "revoked_by_desktop", "ready", true},
      {"relay no longer supported", [](SupervisorRig& r) { r.relay.first.send_replace(false); },
       "relay_unavailable", "idle", true},
      {"peer removed", [](SupervisorRig& r) { r.save([](auto& c) { c.paired_peers.clear(); }); },
       "peer_revoked", "ready", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SupervisorRig rig;
    rig.enable_with_peers({"phone-1"});
    rig.start();
    rig.request("phone-1");
    rig.cycle();
    ASSERT_EQ(rig.started.size(), 1u);
    EXPECT_EQ(rig.relay_state(), "ready");
    rig.touch_ticket();

    c.change(rig);
    rig.cycle();
    auto& session = *rig.started[0];
    ASSERT_TRUE(SupervisorRig::ended(session));
    EXPECT_EQ(session.reason(), c.told);
    if (c.relay_state == "<gone>") {
      EXPECT_EQ(rig.status_file(), "");
      rig.cycle();  // and none is written again while the plugin is missing
      EXPECT_EQ(rig.status_file(), "");
    } else {
      EXPECT_EQ(rig.relay_state(), c.relay_state);
      EXPECT_EQ(rig.enabled_in_file(), c.enabled);
    }
    // A peer's own end leaves the ticket alone; every shutdown removes it.
    EXPECT_EQ(fs::exists(rig.profile / kRemoteTicketFile), c.told == "peer_revoked");
  }
}

// The service's requests: which start a reconnect task, and what happens to older sessions.
TEST(RemoteSupervisor, StartsReconnectsForValidRequestsOfPairedPeers) {
  struct Case {
    const char* what;
    std::string peer;
    std::string nonce;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"paired peer", "phone-1", "nonce-0123456789abc", true},
      {"nonce of 16 characters", "phone-1", "0123456789abcdef", true},
      {"nonce of 15 characters", "phone-1", "0123456789abcde", false},
      {"peer id with a space", "phone 1", "nonce-0123456789abc", false},
      {"peer not paired", "phone-9", "nonce-0123456789abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SupervisorRig rig;
    rig.enable_with_peers({"phone-1", "phone 1"});
    rig.start();
    rig.request(c.peer, c.nonce);
    rig.cycle();
    EXPECT_EQ(rig.started.size(), c.starts ? 1u : 0u);
    if (c.starts) {
      EXPECT_EQ(rig.started[0]->kind, "reconnect");
      std::lock_guard lock(rig.started[0]->cell->mutex);
      EXPECT_EQ(rig.started[0]->cell->peer_id, c.peer);
    }
    rig.cycle();  // a request is handled once
    EXPECT_EQ(rig.started.size(), c.starts ? 1u : 0u);
  }
}

TEST(RemoteSupervisor, NeverRunsAFifthSession) {
  SupervisorRig rig;
  rig.enable_with_peers({"p-1", "p-2", "p-3", "p-4", "p-5"});
  rig.start();
  for (int i = 1; i <= 4; ++i) {
    rig.request("p-" + std::to_string(i), "nonce-0123456789abc", "s-" + std::to_string(i));
    rig.cycle();
  }
  ASSERT_EQ(rig.supervisor->sessions(), 4u);
  rig.request("p-5");
  rig.save([](auto& c) { c.pair_request_nonce = 1; });
  rig.cycle();
  EXPECT_EQ(rig.started.size(), 4u);  // neither the reconnect nor the pairing
  EXPECT_FALSE(rig.supervisor->pairing());

  // The same peer again: its old session goes first, then the new one starts.
  rig.request("p-2", "nonce-0123456789abc", "s-2b");
  rig.cycle();
  ASSERT_EQ(rig.started.size(), 5u);
  EXPECT_EQ(rig.started[1]->reason(), "superseded_by_reconnect");
  EXPECT_EQ(rig.started[4]->session_id, "s-2b");
  EXPECT_EQ(rig.supervisor->sessions(), 4u);
}

TEST(RemoteSupervisor, SupersededSessionThatDoesNotEndIsCancelledAfterTheGrace) {
  SupervisorRig rig;
  rig.enable_with_peers({"phone-1"});
  rig.start();
  rig.next_deaf = true;
  rig.request("phone-1", "nonce-0123456789abc", "s-1");
  rig.cycle();
  rig.next_deaf = false;
  rig.request("phone-1", "nonce-0123456789abc", "s-2");
  const auto before = Clock::now();
  rig.cycle();
  const auto took = Clock::now() - before;
  ASSERT_EQ(rig.started.size(), 2u);
  EXPECT_TRUE(rig.started[0]->ended.load());
  EXPECT_GE(took, kShutdownGrace);
  EXPECT_EQ(rig.supervisor->sessions(), 1u);
}

// A pairing request stored before the start: acted on when the first cycle is active, only
// recorded when it is not.
TEST(RemoteSupervisor, StoredPairingRequestCountsOnlyInAnActiveFirstCycle) {
  for (const bool relay_at_start : {true, false}) {
    SCOPED_TRACE(relay_at_start ? "active first cycle" : "inactive first cycle");
    SupervisorRig rig;
    rig.enable_with_peers({}, /*pair_request=*/3);
    rig.relay.first.send_replace(relay_at_start);
    rig.start();
    rig.cycle();
    rig.relay.first.send_replace(true);
    rig.cycle();
    EXPECT_EQ(rig.started.size(), relay_at_start ? 1u : 0u);
    if (relay_at_start) {
      EXPECT_EQ(rig.relay_state(), "waiting_for_peer");
    }
  }
}

TEST(RemoteSupervisor, NewPairingRequestReplacesAWaitingPairing) {
  SupervisorRig rig;
  rig.enable_with_peers({});
  rig.start();
  rig.save([](auto& c) { c.pair_request_nonce = 1; });
  rig.cycle();
  ASSERT_EQ(rig.started.size(), 1u);
  rig.save([](auto& c) { c.pair_request_nonce = 2; });
  rig.cycle();
  ASSERT_EQ(rig.started.size(), 2u);
  ASSERT_TRUE(SupervisorRig::ended(*rig.started[0]));
  EXPECT_TRUE(rig.supervisor->pairing());

  // Once paired, the pairing counts as a session and a new request leaves it running.
  rig.started[1]->paired->store(true);
  {
    std::lock_guard lock(rig.started[1]->cell->mutex);
    rig.started[1]->cell->peer_id = "phone-1";
  }
  rig.save([](auto& c) {
    c.pair_request_nonce = 3;
    c.paired_peers.push_back({.peer_id = "phone-1", .paired_token_sha256 = std::string(64, 'a')});
  });
  rig.cycle();
  EXPECT_EQ(rig.supervisor->sessions(), 1u);
  EXPECT_FALSE(rig.started[1]->ended.load());
  EXPECT_EQ(rig.started.size(), 3u);
}

TEST(RemoteSupervisor, StartCleansUpAfterAMissingPluginOnly) {
  struct Case {
    const char* what;
    bool plugin;
    bool enabled;
    bool relay;
    bool nothing_to_clean;  // no ticket either
    std::string status;     // relay_state in the file after start and one cycle; "": no file
  };
  const std::vector<Case> cases = {
      {"plugin missing", false, true, true, false, ""},
      {"switched off", true, false, true, false, "idle"},
      // Nothing to clean: the first inactive cycle leaves the files as they are.
      {"relay not supported", true, true, false, true, "stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SupervisorRig rig;
    if (!c.plugin) rig.remove_plugin();
    rig.save([&](auto& config) { config.enabled = c.enabled; });
    rig.relay.first.send_replace(c.relay);
    if (!c.nothing_to_clean) rig.touch_ticket();
    (void)rig.dir.write("profile/remote-control.status.json", R"({"relay_state":"stale"})");
    rig.start();
    rig.cycle();
    EXPECT_FALSE(fs::exists(rig.profile / kRemoteTicketFile));
    if (c.status.empty())
      EXPECT_EQ(rig.status_file(), "");
    else
      EXPECT_EQ(rig.relay_state(), c.status);
  }
}

TEST(RemoteSupervisor, UnreadableConfigurationKeepsTheLastOneAndIsRetried) {
  SupervisorRig rig;
  rig.enable_with_peers({"phone-1"});
  rig.start();
  rig.cycle();
  ASSERT_EQ(rig.relay_state(), "ready");
  // A regular file that cannot be read (a directory would be "unusable", not "unreadable"):
  // without read permission.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  rig.save([](auto& c) { c.enabled = false; });
  fs::permissions(rig.profile / kRemoteConfigFile, fs::perms::none);
  rig.cycle();
  EXPECT_TRUE(rig.supervisor->config().enabled);
  EXPECT_EQ(rig.relay_state(), "ready");
  fs::permissions(rig.profile / kRemoteConfigFile, fs::perms::owner_read | fs::perms::owner_write);
  rig.cycle();
  EXPECT_FALSE(rig.supervisor->config().enabled);
  EXPECT_EQ(rig.relay_state(), "idle");
}

// The supervisor as the run starts it, on its own clock.
TEST(RemoteSupervisor, EndsOnALocalStopOrWhenRelaySupportGoes) {
  for (const bool local_stop : {true, false}) {
    SCOPED_TRACE(local_stop ? "local stop" : "relay support gone");
    SupervisorRig rig;
    rig.enable_with_peers({"phone-1"});
    rig.create();
    auto* supervisor = &*rig.supervisor;
    auto run = rig.runtime->spawn(supervisor->run());
    (void)rig.requests->try_send({"r-1", "phone-1", "nonce-0123456789abc"});
    const auto until = Clock::now() + 5s;
    while (rig.started.empty() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(rig.started.size(), 1u);
    if (local_stop) {
      rig.controls->request_stop();
    } else {
      auto gone = std::move(rig.relay.first);
    }
    ASSERT_TRUE(run.blocking_join());
    EXPECT_EQ(rig.started[0]->reason(), local_stop ? "local_emergency_stop" : "relay_unavailable");
    EXPECT_EQ(rig.relay_state(), "idle");
    EXPECT_FALSE(rig.enabled_in_file());
    // Later changes have no effect: nobody polls any more.
    rig.save([](auto& c) { c.pair_request_nonce = 9; });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.started.size(), 1u);
  }
}

}  // namespace
}  // namespace kesu::device_agent::remote
