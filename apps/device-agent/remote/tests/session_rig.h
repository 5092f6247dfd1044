// What the remote session tests share: a runtime, a profile folder, the relay stand-in with the
// mobile peer's cipher behind it, and the agent's pieces a session uses (control block, capture
// demand, status record, watches, control queue, reason channels), each kept where the test can
// look at it or drive it.
//
//   SessionRig rig;
//   auto task = rig.start({.tier = records::PeerTier::ReadOnlySupervisor});
//   EXPECT_EQ(rig.receive(), kFirstProjection);           // the peer's view, opened
//   rig.send(R"({"type":"ping","ts_ms":1234})");          // sealed by the peer
//   rig.desktop->close(1001);                             // the relay's side of the socket
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/remote/session_loop.h"
#include "device-agent/remote/tests/relay_server.h"
#include "device-agent/remote/transport.h"
#include "device-link/remote/remote.h"
#include "ui/capture/pacing.h"

namespace kesu::device_agent::remote::testing {

using namespace std::chrono_literals;
namespace records = device_link::remote;

inline constexpr std::string_view kSessionId = "s-1";

struct SessionRig {
  explicit SessionRig(std::size_t control_capacity = 16, std::size_t blocking_threads = 512,
                      std::size_t worker_threads = 2)
      : runtime(*base::async::Runtime::create(
            {.worker_threads = worker_threads, .max_blocking_threads = blocking_threads})),
        control(base::async::channel<protocol::ControlClientMessage>(control_capacity)) {
    fs::create_directories(profile);
    status->lock().reset_status_installed(/*enabled=*/true, /*revocation_epoch=*/0);
  }
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;
  ~SessionRig() {
    release_pool();
    stop_session();
  }

  std::unique_ptr<base::async::Runtime> runtime;
  kesu::testing::ScratchDir dir;
  fs::path profile = dir.root() / "profile";
  std::shared_ptr<RemoteStatusState> status =
      std::make_shared<RemoteStatusState>(profile, blocking_pool_submit(*runtime));
  std::shared_ptr<AgentControls> controls = AgentControls::create();
  ui::capture_common::CapturePacing pacing;
  capture::CaptureDemand demand = capture::CaptureDemand::create(pacing);
  std::pair<base::async::watch::Sender<capture::LatestCaptureState>,
            base::async::watch::Receiver<capture::LatestCaptureState>>
      frames = base::async::watch::channel(capture::LatestCaptureState{});
  std::pair<base::async::watch::Sender<std::optional<protocol::RemoteProjectionSnapshot>>,
            base::async::watch::Receiver<std::optional<protocol::RemoteProjectionSnapshot>>>
      projections = base::async::watch::channel<std::optional<protocol::RemoteProjectionSnapshot>>(
          std::nullopt);
  std::pair<base::async::watch::Sender<std::uint64_t>, base::async::watch::Receiver<std::uint64_t>>
      network = base::async::watch::channel<std::uint64_t>(0);
  std::pair<base::async::Sender<protocol::ControlClientMessage>,
            base::async::Receiver<protocol::ControlClientMessage>>
      control;
  std::pair<ReasonSender, ReasonReceiver> group = reason_channel();
  std::pair<ReasonSender, ReasonReceiver> session_stop = reason_channel();

  RelayServer relay;
  std::shared_ptr<RelayServer::Connection> desktop;  // the relay's side of the session socket
  std::optional<records::RemoteSessionCipher> mobile;
  base::async::Task<void> session;
  bool started = false;
  std::shared_ptr<std::atomic<bool>> pool_held = std::make_shared<std::atomic<bool>>(false);

  [[nodiscard]] RemoteTaskContext context() {
    return RemoteTaskContext{
        .runtime = runtime.get(),
        .profile_dir = profile,
        .plugins_dir = dir.root() / "plugins",
        .device_id = "device-1",
        .endpoint = relay.endpoint(),
        .token = std::make_shared<const device_link::SecretToken>(
            *device_link::SecretToken::create(std::string("tok"))),
        .allow_loopback_development = true,
        .controls = controls,
        .demand = demand,
        .status = status,
        .network = {network.second, std::make_shared<std::atomic<std::uint64_t>>(0)},
        .frames = frames.second,
        .projections = projections.second,
        .control = control.first,
        .keychain = nullptr};
  }

  struct Opened {
    link::DeviceChannel socket;
    records::RemoteSessionCipher cipher;
  };

  // The desktop's socket through the relay and both ends' ciphers; `desktop` is the relay's side.
  Opened open() {
    auto url = remote_ws_url(relay.endpoint(), true, kSessionId);
    auto token = device_link::SecretToken::create(std::string("tok"));
    auto connect = [&]() -> asio::awaitable<std::optional<link::DeviceChannel>> {
      auto socket = co_await open_remote_socket(*runtime, *url, *token, 5s);
      if (!socket) co_return std::nullopt;
      co_return std::move(*socket);
    };
    auto socket = runtime->block_on(connect());
    desktop = relay.accept(5s);
    if (!socket || !*socket || !desktop) ADD_FAILURE() << "the session socket did not open";
    auto psk = *records::RemotePsk::generate();
    auto ours = *records::RemoteEphemeralKeypair::generate();
    auto theirs = *records::RemoteEphemeralKeypair::generate();
    const std::vector<std::uint8_t> binding(kSessionId.begin(), kSessionId.end());
    const auto our_key = ours.public_key();
    auto desktop_side = std::move(ours).derive_session(theirs.public_key(), psk, binding,
                                                       records::RemoteRole::Desktop);
    auto mobile_side =
        std::move(theirs).derive_session(our_key, psk, binding, records::RemoteRole::Remote);
    mobile.emplace(std::move(mobile_side->cipher));
    return Opened{std::move(**socket), std::move(desktop_side->cipher)};
  }

  // The session loop as a task, from the hand-over on.
  void start(RemotePeerInfo peer = {}) {
    if (peer.session_id.empty()) peer.session_id = kSessionId;
    if (peer.peer_id.empty()) peer.peer_id = "phone-1";
    if (peer.peer_label.empty()) peer.peer_label = "My phone";
    auto opened = open();
    start_with(std::move(peer), std::move(opened.socket), std::move(opened.cipher));
  }
  void start_with(RemotePeerInfo peer, link::DeviceChannel socket,
                  records::RemoteSessionCipher cipher) {
    started = true;
    session =
        runtime->spawn(remote_session_loop(context(), std::move(peer), std::move(socket),
                                           std::move(cipher), group.second, session_stop.second));
  }
  // Keeps one thread of the blocking pool busy until release_pool() or the rig's end: with a pool
  // of one thread, the session's frame job then waits in the queue.
  void hold_pool() {
    auto held = pool_held;
    held->store(true);
    auto hold = [held] {
      while (held->load()) std::this_thread::sleep_for(5ms);
    };
    (void)runtime->spawn_blocking(std::move(hold));
  }
  void release_pool() { pool_held->store(false); }

  // Aborts the session unless it ended, and waits for its end.
  void stop_session() {
    if (!started) return;
    session.abort();
    (void)session.blocking_join();
  }
  // Whether the session task ended within `limit`.
  bool ended_within(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!session.is_finished() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return session.is_finished();
  }

  // The next message the desktop sent on `connection` as the peer reads it: the opened JSON of a
  // binary message, "<text>..." for a text, "<closed>", "<ended>", or "" when nothing came.
  std::string receive(std::chrono::milliseconds limit = 5s) { return receive_on(desktop, limit); }
  std::string receive_on(const std::shared_ptr<RelayServer::Connection>& connection,
                         std::chrono::milliseconds limit = 5s) {
    auto m = connection->next(limit);
    if (!m) return "";
    switch (m->kind) {
      case RelayServer::Message::Kind::text:
        return "<text>" + m->data;
      case RelayServer::Message::Kind::closed:
        return "<closed>";
      case RelayServer::Message::Kind::ended:
        return "<ended>";
      case RelayServer::Message::Kind::binary:
        break;
    }
    auto plain = mobile->decrypt_frame(
        {reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()});
    if (!plain) return "<undecryptable>";
    return std::string(plain->view());
  }
  // The end of the socket after the desktop's last message: its Close frame, which the program
  // gives 35 ms to leave before the socket goes, or the socket's end without it where a loaded
  // machine took longer than that (shown as "<closed>" too).
  std::string receive_end(std::chrono::milliseconds limit = 5s) {
    auto m = receive(limit);
    return m == "<ended>" ? "<closed>" : m;
  }
  // The next message whose JSON starts with `prefix`, skipping others (frames, say).
  std::string receive_starting(std::string_view prefix, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (m.empty() || m.starts_with(prefix) || m.starts_with("<")) return m;
    }
    return "";
  }

  // A message of the peer, sealed with its cipher.
  void send(std::string_view json) {
    auto sealed =
        mobile->encrypt_frame({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
    desktop->send_binary(std::string(sealed->begin(), sealed->end()));
  }

  // The control messages queued so far, as JSON.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto m = control.second.try_recv())
      out.push_back(*protocol::encode_control_client_message(*m));
    return out;
  }

  [[nodiscard]] std::vector<records::ActiveRemotePeer> peers() {
    return status->lock().status().connected_peers;
  }
  [[nodiscard]] std::string relay_state() { return status->lock().status().relay_state; }
  [[nodiscard]] bool streaming_sessions_empty() {
    return status->lock().streaming_sessions().empty();
  }
  // What the capture is told: remote viewers make it active.
  [[nodiscard]] bool capture_active() const { return pacing.state().active.load(); }

  // A published capture of w × h pixels of one colour with this revision.
  void publish_frame(std::uint64_t revision, std::uint32_t w = 64, std::uint32_t h = 48) {
    auto bytes = *ui::capture_types::Bytes::try_uninitialized(std::size_t{w} * h * 4);
    std::fill(bytes.data(), bytes.data() + bytes.size(), static_cast<std::uint8_t>(revision * 40));
    capture::LatestCaptureState state;
    state.capture.emplace();
    state.capture->revision = revision;
    state.capture->captured_at_unix_ms = 1'700'000'000'000 + revision;
    state.capture->pixels = ui::capture_types::shared_bytes(std::move(bytes));
    state.capture->width = w;
    state.capture->height = h;
    frames.first.send_replace(std::move(state));
  }
};

// The remote-control plugin's manifest as the shell installs it.
inline constexpr std::string_view kManifest =
    R"({"schema":1,"id":"vaxo.remote-control","kind":"remote_control",)"
    R"("remote_control":{"mode":"builtin_e2e_v1"}})";

// The `revoked` message an ending session sends.
inline std::string revoked(std::string_view reason) {
  return std::string(R"({"type":"revoked","reason":")") + std::string(reason) + R"("})";
}

inline constexpr std::string_view kFirstProjection =
    R"({"type":"projection","revision":1,"state":"ready","stage":"电脑端Tavren已就绪","response":"","paused_local":false,"paused_remote":false,"error":""})";

// A projection as remote_status_texts writes it without a snapshot.
inline std::string projection(std::uint64_t revision, std::string_view state,
                              std::string_view stage, bool paused_local = false,
                              bool paused_remote = false) {
  return std::string(R"({"type":"projection","revision":)") + std::to_string(revision) +
         R"(,"state":")" + std::string(state) + R"(","stage":")" + std::string(stage) +
         R"(","response":"","paused_local":)" + (paused_local ? "true" : "false") +
         R"(,"paused_remote":)" + (paused_remote ? "true" : "false") + R"(,"error":""})";
}

}  // namespace kesu::device_agent::remote::testing
