// devlink remote-session: one connected remote session against a relay, for tests, in place of
// pairing and reconnection. The desktop's side of the handshake (server_hello, the first
// acceptable client_hello, keys from the given pre-shared key and the session id, the peer's
// encrypted hello, ready), then the agent's session loop with a control block, capture demand
// and watches of its own, driven from standard input.
//
// Standard output, one line each: "ready PEER_ID" after the hand-over, "control JSON" for every
// control message the session queues, "status JSON" whenever the status file changes, "input
// COMMAND" once a command of standard input has been applied, "ended" when the session ends.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/async/watch.h"
#include "base/base64.h"
#include "base/hex.h"
#include "commands.h"
#include "device-agent/remote/session_loop.h"
#include "device-agent/remote/session_messages.h"
#include "device-agent/remote/transport.h"
#include "device-link/protocol/remote_messages.h"
#include "device-link/remote/remote.h"
#include "device-link/remote/remote_records.h"
#include "devlink.h"
#include "remote_watch.h"
#include "ui/capture/pacing.h"

namespace kesu::devlink {
namespace {

namespace asio = base::async::asio;
namespace protocol = device_link::protocol;
namespace records = device_link::remote;
namespace agent_remote = device_agent::remote;
using namespace std::chrono_literals;
using Snapshot = protocol::RemoteProjectionSnapshot;

constexpr auto kHandshakeWait = 30s;

struct Connected {
  device_agent::link::DeviceChannel socket;
  records::RemoteSessionCipher cipher;
  agent_remote::RemotePeerInfo peer;
};
using HandshakeResult = std::expected<Connected, std::string>;

// The next text or binary message within the handshake's wait (pings and pongs are skipped).
asio::awaitable<std::optional<device_agent::link::Incoming>> next_message(
    device_agent::link::DeviceChannel& socket) {
  const auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + kHandshakeWait;
  for (;;) {
    auto which = co_await base::async::select(socket.next(), base::async::sleep_until(ex, until));
    if (which.index() == 1) co_return std::nullopt;
    auto& arrival = std::get<0>(which);
    if (!arrival) co_return std::nullopt;
    using Kind = device_agent::link::Incoming::Kind;
    if (arrival->kind == Kind::ping || arrival->kind == Kind::pong) continue;
    if (arrival->kind != Kind::text && arrival->kind != Kind::binary) co_return std::nullopt;
    co_return std::move(arrival);
  }
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

asio::awaitable<std::optional<HandshakeResult>> handshake(
    base::async::Runtime& runtime, std::string url, const device_link::SecretToken& token,
    const records::RemotePsk& psk, std::string session_id, records::PeerTier tier) {
  auto opened = co_await agent_remote::open_remote_socket(runtime, std::move(url), token,
                                                          agent_remote::kReconnectAttemptLimit);
  if (!opened) co_return HandshakeResult(std::unexpect, "the rendezvous refused or failed");
  auto socket = std::move(*opened);
  auto pair = records::RemoteEphemeralKeypair::generate();
  if (!pair) co_return HandshakeResult(std::unexpect, pair.error().display());
  const protocol::RemoteRelayHandshake hello{
      protocol::RemoteRelayHandshake::ServerHello{base::base64::encode_url(pair->public_key())}};
  auto server_hello = protocol::encode_remote_relay_handshake(hello);
  if (!server_hello) co_return HandshakeResult(std::unexpect, "server_hello not written");
  auto sent = co_await socket.write_text(std::string(server_hello->view()));
  if (!sent) co_return HandshakeResult(std::unexpect, "server_hello not sent");

  // The first acceptable client_hello; other texts are ignored.
  protocol::RemoteRelayHandshake::ClientHello client;
  for (bool accepted = false; !accepted;) {
    auto message = co_await next_message(socket);
    if (!message) co_return HandshakeResult(std::unexpect, "no client_hello");
    if (message->kind != device_agent::link::Incoming::Kind::text) continue;
    auto decoded = protocol::decode_remote_relay_handshake(message->payload);
    if (!decoded) continue;
    auto* c = std::get_if<protocol::RemoteRelayHandshake::ClientHello>(&decoded->kind);
    if (!c || !records::decode_p256_public_key(c->peer_pubkey_b64) || c->peer_id.empty() ||
        blank(c->peer_label))
      continue;
    client = std::move(*c);
    accepted = true;
  }
  auto derived = std::move(*pair).derive_session_b64(
      client.peer_pubkey_b64, psk, std::vector<std::uint8_t>(session_id.begin(), session_id.end()),
      records::RemoteRole::Desktop);
  if (!derived) co_return HandshakeResult(std::unexpect, derived.error().display());

  // The peer's encrypted hello must repeat the client_hello's id and key.
  std::optional<device_agent::link::Incoming> first;
  while (!first || first->kind != device_agent::link::Incoming::Kind::binary) {
    first = co_await next_message(socket);
    if (!first) co_return HandshakeResult(std::unexpect, "no encrypted hello");
  }
  auto opened_hello = agent_remote::open_remote_message(derived->cipher, bytes_of(first->payload));
  if (!opened_hello || !opened_hello->validate())
    co_return HandshakeResult(std::unexpect, "the encrypted hello does not open");
  auto* peer_hello = std::get_if<protocol::RemoteToDesktop::Hello>(&opened_hello->kind);
  if (!peer_hello || peer_hello->peer_id != client.peer_id ||
      peer_hello->peer_pubkey_b64 != client.peer_pubkey_b64)
    co_return HandshakeResult(std::unexpect, "the encrypted hello does not match");
  opened_hello->zeroize();

  auto slug = records::default_device_slug("devlink");
  const protocol::DesktopToRemote ready{protocol::DesktopToRemote::Ready{
      .device_slug = slug ? *slug : "devlink", .peer_id = client.peer_id, .tier = tier}};
  auto ready_sent = co_await agent_remote::send_remote_message(ready, derived->cipher, socket,
                                                               agent_remote::kRemoteSendLimit);
  if (!ready_sent) co_return HandshakeResult(std::unexpect, ready_sent.error());
  co_return Connected{std::move(socket),
                      std::move(derived->cipher),
                      {.session_id = std::move(session_id),
                       .peer_id = client.peer_id,
                       .peer_label = client.peer_label,
                       .tier = tier}};
}

// The session from the handshake to its end; the reason it could not start, if any.
asio::awaitable<std::optional<std::string>> run_session(
    agent_remote::RemoteTaskContext context, std::string url,
    std::shared_ptr<records::RemotePsk> psk, std::string session_id, records::PeerTier tier,
    agent_remote::ReasonReceiver group, agent_remote::ReasonReceiver stop) {
  auto connected = co_await handshake(*context.runtime, std::move(url), *context.token, *psk,
                                      std::move(session_id), tier);
  psk.reset();
  if (!connected || !*connected)
    co_return connected ? connected->error() : std::string("handshake failed");
  auto& c = **connected;
  say("ready " + c.peer.peer_id);
  co_await agent_remote::remote_session_loop(std::move(context), std::move(c.peer),
                                             std::move(c.socket), std::move(c.cipher),
                                             std::move(group), std::move(stop));
  co_return std::nullopt;
}

struct Inputs {
  std::shared_ptr<device_agent::AgentControls> controls;
  base::async::watch::Sender<device_agent::capture::LatestCaptureState>* frames = nullptr;
  ui::capture_types::SharedBytes pixels;
  std::uint32_t width = 0, height = 0;
  std::uint64_t revision = 0;
  base::async::watch::Sender<std::optional<Snapshot>>* projections = nullptr;
  std::vector<std::string> snapshot_lines;
  std::size_t next_snapshot = 0;
  base::async::watch::Sender<std::uint64_t>* network = nullptr;
  std::uint64_t generation = 0;

  void publish_frame() {
    if (!pixels) return;
    device_agent::capture::LatestCaptureState state;
    state.capture.emplace();
    state.capture->revision = ++revision;
    state.capture->captured_at_unix_ms = agent_remote::unix_ms_now();
    state.capture->pixels = pixels;
    state.capture->width = width;
    state.capture->height = height;
    frames->send_replace(std::move(state));
  }

  void apply(std::string_view command) {
    if (command == "pause-local") {
      controls->set_pause_request(/*local=*/true, /*paused=*/true);
    } else if (command == "resume-local") {
      controls->set_pause_request(/*local=*/true, /*paused=*/false);
    } else if (command == "stop") {
      controls->request_stop();
    } else if (command == "link-offline") {
      controls->mark_link_lost();
    } else if (command == "link-online") {
      controls->mark_link_attached();
    } else if (command == "frame") {
      publish_frame();
    } else if (command == "projection") {
      if (next_snapshot >= snapshot_lines.size()) return say("no more projections");
      auto snapshot = Snapshot::deserialize(snapshot_lines[next_snapshot++]);
      if (!snapshot) return say("projection not read: " + snapshot.error().message);
      projections->send_replace(std::move(*snapshot));
    } else if (command == "network-change") {
      network->send_replace(++generation);
    } else if (!command.empty()) {
      say("unknown command " + std::string(command));
    }
  }
};

// Reads commands from standard input until told to stop.
void read_commands(Inputs& inputs, const std::atomic<bool>& done) {
  std::string pending;
  char buffer[4096];
  while (!done.load()) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) continue;
    const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return;  // the end of the input: the session goes on by itself
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      inputs.apply(line);
      say("input " + line);
    }
  }
}

}  // namespace

int cmd_remote_session(Args args) {
  constexpr std::string_view kUsage =
      "remote-session --endpoint URL --session ID --psk HEX32 [--tier T] "
      "[--allow-loopback-development] [--frames IN.rgba --size WxH] [--projections FILE.jsonl] "
      "[--profile DIR]";
  const auto p = parse_args(args,
                            {"--endpoint", "--session", "--psk", "--tier", "--frames", "--size",
                             "--projections", "--profile"},
                            {"--allow-loopback-development"});
  if (!p.complete || !p.positionals.empty()) return usage(kUsage);
  std::string endpoint, session_id, psk_hex, frames_path, size_text, projections_path, profile;
  records::PeerTier tier = records::PeerTier::TaskDispatcher;
  bool allow_loopback = false;
  for (const auto& [name, value] : p.options) {
    if (name == "--endpoint") endpoint = value;
    if (name == "--session") session_id = value;
    if (name == "--psk") psk_hex = value;
    if (name == "--frames") frames_path = value;
    if (name == "--size") size_text = value;
    if (name == "--projections") projections_path = value;
    if (name == "--profile") profile = value;
    if (name == "--allow-loopback-development") allow_loopback = true;
    if (name == "--tier") {
      if (value == "task_dispatcher")
        tier = records::PeerTier::TaskDispatcher;
      else if (value == "read_only_supervisor")
        tier = records::PeerTier::ReadOnlySupervisor;
      else
        return fail("--tier must be task_dispatcher or read_only_supervisor");
    }
  }
  if (endpoint.empty() || session_id.empty() || psk_hex.empty() ||
      frames_path.empty() != size_text.empty())
    return usage(kUsage);

  base::SecretBytes psk_bytes(16);
  if (psk_hex.size() != 32 || !base::hex::decode_into(psk_hex, psk_bytes.span()))
    return fail("--psk must be 32 hexadecimal digits");
  auto psk = records::RemotePsk::from_bytes(psk_bytes.span());
  if (!psk) return fail(psk.error().display());
  const char* token_text = std::getenv("KESU_DEVICE_TOKEN");
  auto token = device_link::SecretToken::create(std::string(token_text ? token_text : ""));
  if (!token) return fail("KESU_DEVICE_TOKEN holds no usable token");
  auto url = agent_remote::remote_ws_url(endpoint, allow_loopback, session_id);
  if (!url) return fail(url.error());

  Inputs inputs;
  if (!frames_path.empty()) {
    auto size = parse_size(size_text);
    if (!size || size->first == 0 || size->second == 0) return fail("--size must be WxH");
    auto bytes = read_file(frames_path);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() != std::uint64_t{size->first} * size->second * 4)
      return fail("the frame file is not WxH RGBA");
    inputs.pixels = ui::capture_types::shared_bytes(ui::capture_types::Bytes(bytes_of(*bytes)));
    inputs.width = size->first;
    inputs.height = size->second;
  }
  if (!projections_path.empty()) {
    auto text = read_file(projections_path);
    if (!text) return fail(text.error());
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) inputs.snapshot_lines.push_back(line);
  }

  std::filesystem::path profile_dir = profile;
  bool temporary_profile = false;
  if (profile.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "devlink-remote-XXXXXX");
    if (!::mkdtemp(pattern.data())) return fail("no temporary profile folder");
    profile_dir = pattern;
    temporary_profile = true;
  }

  auto rt = base::async::Runtime::create({.worker_threads = 2});
  if (!rt) return fail(rt.error());
  auto& runtime = **rt;
  auto status = std::make_shared<agent_remote::RemoteStatusState>(
      profile_dir, agent_remote::blocking_pool_submit(runtime));
  status->lock().reset_status_installed(/*enabled=*/true, /*revocation_epoch=*/0);

  auto controls = device_agent::AgentControls::create();
  auto [frames_tx, frames_rx] =
      base::async::watch::channel(device_agent::capture::LatestCaptureState{});
  auto [projections_tx, projections_rx] =
      base::async::watch::channel<std::optional<Snapshot>>(std::nullopt);
  auto [network_tx, network_rx] = base::async::watch::channel<std::uint64_t>(0);
  auto [control_tx, control_rx] = base::async::channel<protocol::ControlClientMessage>(16);
  auto [group_tx, group_rx] = agent_remote::reason_channel();
  auto [stop_tx, stop_rx] = agent_remote::reason_channel();
  inputs.controls = controls;
  inputs.frames = &frames_tx;
  inputs.projections = &projections_tx;
  inputs.network = &network_tx;
  inputs.publish_frame();

  agent_remote::RemoteTaskContext context{
      .runtime = &runtime,
      .profile_dir = profile_dir,
      .plugins_dir = {},
      .device_id = "devlink",
      .endpoint = endpoint,
      .token = std::make_shared<const device_link::SecretToken>(std::move(*token)),
      .allow_loopback_development = allow_loopback,
      .controls = controls,
      .demand = device_agent::capture::CaptureDemand::create(ui::capture_common::CapturePacing{}),
      .status = status,
      .network = {std::move(network_rx), std::make_shared<std::atomic<std::uint64_t>>(0)},
      .frames = std::move(frames_rx),
      .projections = std::move(projections_rx),
      .control = std::move(control_tx),
      .keychain = nullptr};

  auto printer = runtime.spawn(print_control(std::move(control_rx)));
  std::atomic<bool> done{false};
  StatusPrinter status_printer(profile_dir / agent_remote::kRemoteStatusFile);
  std::thread status_thread([&] {
    while (!done.load()) {
      status_printer.poll();
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread command_thread([&] { read_commands(inputs, done); });

  auto ended = runtime.block_on(run_session(
      std::move(context), std::move(*url), std::make_shared<records::RemotePsk>(std::move(*psk)),
      session_id, tier, std::move(group_rx), std::move(stop_rx)));
  status->flush();
  done.store(true);
  status_thread.join();
  command_thread.join();
  status_printer.poll();
  printer.abort();
  runtime.shutdown();
  if (temporary_profile) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_dir, ignored);
  }
  if (!ended) return fail("the session task failed");
  if (*ended) return fail(**ended);
  say("ended");
  return 0;
}

}  // namespace kesu::devlink
