// The reconnect task against the relay stand-in, the test playing the returning peer with the
// same key schedule: the request's and the gate's checks before any connection, the connect
// stage's refusals and delays, the handshake's ends, and a verified peer's `ready`, refreshed
// record and hand-over to the session loop.
#include "device-agent/remote/reconnect.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "device-agent/remote/config_edits.h"
#include "device-agent/remote/plugin_gate.h"
#include "device-agent/remote/tests/session_rig.h"
#include "device-link/protocol/remote_messages.h"
#include "platform/linux/file_keychain.h"

namespace kesu::device_agent::remote {
namespace {

using namespace testing;

constexpr std::string_view kToken = "paired-token-of-phone-1";
constexpr std::string_view kNonce = "nonce-0123456789abc";

struct ReconnectRig {
  ReconnectRig() {
    (void)rig.dir.write("plugins/vaxo.remote-control/vaxo-plugin.json", kManifest);
    auto config = default_remote_config(kDevice);
    config.enabled = true;
    config.revocation_epoch = 5;
    EXPECT_TRUE(save_remote_config(rig.profile, config, *keychain));
    EXPECT_TRUE(blocking::record_paired_peer(rig.profile, kDevice, *keychain,
                                             {.peer_id = "phone-1",
                                              .label = "Old name",
                                              .paired_token = kToken,
                                              .tier = records::PeerTier::ReadOnlySupervisor,
                                              .session_id = "pair-1"}));
    stored = *find_peer();
  }

  static constexpr std::string_view kDevice = "device-1";
  SessionRig rig;
  std::shared_ptr<platform::keychain::FileKeychain> keychain =
      std::make_shared<platform::keychain::FileKeychain>(rig.dir.root() / "keychain");
  std::shared_ptr<PeerIdCell> cell = std::make_shared<PeerIdCell>();
  records::PairedPeerRecord stored;
  std::string peer_key;

  std::optional<records::PairedPeerRecord> find_peer() {
    auto config = load_remote_config(rig.profile, kDevice, *keychain);
    for (auto& p : config->paired_peers)
      if (p.peer_id == "phone-1") return p;
    return std::nullopt;
  }

  void start(RemoteReconnectRequest request, ReconnectTimings timings = {}) {
    auto context = rig.context();
    context.keychain = keychain;
    cell->peer_id = request.peer_id;
    rig.started = true;
    rig.session = rig.runtime->spawn(
        remote_reconnect_task(std::move(context), {.request = std::move(request),
                                                   .group = rig.group.second,
                                                   .session_stop = rig.session_stop.second,
                                                   .peer_id = cell,
                                                   .start_epoch = 5,
                                                   .timings = timings}));
  }
  void start() { start({std::string(kSessionId), "phone-1", std::string(kNonce)}); }

  // The relay's side once the desktop connected; the desktop's server_hello comes first.
  std::string accept_server_hello() {
    rig.desktop = rig.relay.accept(5s);
    if (!rig.desktop) return "";
    auto first = rig.receive();
    const std::string prefix = R"(<text>{"type":"server_hello","desktop_pubkey_b64":")";
    if (!first.starts_with(prefix)) {
      ADD_FAILURE() << first;
      return "";
    }
    return first.substr(prefix.size(), first.size() - prefix.size() - 2);
  }

  // The peer's client_hello and its end of the keys, derived from `token`'s digest.
  void send_client_hello(const std::string& desktop_key, std::string_view peer_id = "phone-1",
                         std::string_view token = kToken) {
    auto ours = records::RemoteEphemeralKeypair::generate();
    ASSERT_TRUE(ours);
    const auto key = base::base64::encode_url(ours->public_key());
    auto hello = protocol::encode_remote_relay_handshake(
        {protocol::RemoteRelayHandshake::ClientHello{.peer_pubkey_b64 = key,
                                                     .peer_id = std::string(peer_id),
                                                     .peer_label = "New name",
                                                     .paired_token = std::nullopt}});
    ASSERT_TRUE(hello);
    rig.desktop->send_text(std::string(hello->view()));
    if (peer_id != "phone-1") return;  // ignored by the desktop: no keys for it
    peer_key = key;
    auto psk = records::derive_reconnect_psk(*base::sha256::hex(token), kSessionId, kNonce);
    ASSERT_TRUE(psk);
    auto derived = std::move(*ours).derive_session_b64(
        desktop_key, *psk, std::vector<std::uint8_t>(kSessionId.begin(), kSessionId.end()),
        records::RemoteRole::Remote);
    ASSERT_TRUE(derived);
    rig.mobile.emplace(std::move(derived->cipher));
  }
  void send_hello(std::optional<std::string_view> token = kToken, std::string key = "") {
    if (key.empty()) key = peer_key;
    std::string json = R"({"type":"hello","peer_id":"phone-1","peer_label":"New name",)"
                       R"("peer_pubkey_b64":")" +
                       key + "\"";
    if (token) json += R"(,"paired_token":")" + std::string(*token) + "\"";
    rig.send(json + "}");
  }
};

TEST(ReconnectTask, OpensNoConnectionForARequestItMustNotServe) {
  struct Case {
    const char* what;
    RemoteReconnectRequest request;
    std::function<void(ReconnectRig&)> before = {};
  };
  const std::string session(kSessionId);
  const std::vector<Case> cases = {
      {"nonce of 15 characters", {session, "phone-1", "0123456789abcde"}},
      {"peer id with a space", {session, "phone 1", std::string(kNonce)}},
      {"peer not paired", {session, "phone-2", std::string(kNonce)}},
      {"remote control switched off",
       {session, "phone-1", std::string(kNonce)},
       [](ReconnectRig& r) {
         (void)blocking::edit_remote_config(r.rig.profile, ReconnectRig::kDevice, *r.keychain,
                                            [](auto& c) {
                                              c.enabled = false;
                                              return true;
                                            });
       }},
      {"epoch changed since the request",
       {session, "phone-1", std::string(kNonce)},
       [](ReconnectRig& r) {
         (void)blocking::edit_remote_config(r.rig.profile, ReconnectRig::kDevice, *r.keychain,
                                            [](auto& c) {
                                              c.revocation_epoch = 6;
                                              return true;
                                            });
       }},
      {"stop reason already there",
       {session, "phone-1", std::string(kNonce)},
       [](ReconnectRig& r) { r.rig.session_stop.first.send_replace("superseded_by_reconnect"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReconnectRig r;
    if (c.before) c.before(r);
    r.start(c.request);
    EXPECT_TRUE(r.rig.ended_within(5s));
    EXPECT_TRUE(r.rig.relay.attempts().empty());
  }
}

TEST(ReconnectTask, FinalRefusalEndsAtOnceOthersAreRetriedWithBackoff) {
  {
    SCOPED_TRACE("404 with a JSON type");
    ReconnectRig r;
    r.rig.relay.refuse({{404, "application/json"}, {404, "application/json"}});
    r.start();
    EXPECT_TRUE(r.rig.ended_within(5s));
    EXPECT_EQ(r.rig.relay.attempts().size(), 1u);
  }
  {
    SCOPED_TRACE("404 with an HTML type, then accepted");
    ReconnectRig r;
    r.rig.relay.refuse({{404, "text/html; charset=utf-8"}});
    r.start();
    EXPECT_FALSE(r.accept_server_hello().empty());
    EXPECT_EQ(r.rig.relay.attempts().size(), 2u);
  }
  {
    SCOPED_TRACE("500 until the deadline");
    ReconnectRig r;
    r.rig.relay.refuse(std::vector<RelayServer::Refusal>(20, {500, "application/json"}));
    const auto begun = Clock::now();
    r.start({std::string(kSessionId), "phone-1", std::string(kNonce)}, {.connect_total = 6'000ms});
    EXPECT_TRUE(r.rig.ended_within(10s));
    const auto took = Clock::now() - begun;
    const auto attempts = r.rig.relay.attempts();
    // At 0, 0.25, 1.0, 2.5 and 5.5 s; the deadline at 6 s ends the stage.
    ASSERT_EQ(attempts.size(), 5u);
    const std::vector<std::chrono::milliseconds> delays = {250ms, 750ms, 1500ms, 3000ms};
    for (std::size_t i = 0; i < delays.size(); ++i) {
      const auto gap = attempts[i + 1] - attempts[i];
      EXPECT_GE(gap, delays[i]) << i;
      EXPECT_LT(gap, delays[i] + 400ms) << i;
    }
    EXPECT_GE(took, 6'000ms);
    EXPECT_LT(took, 7'000ms);
  }
}

// Where the handshake ends and what the peer sees.
TEST(ReconnectTask, HandshakeEnds) {
  enum class At : std::uint8_t { client_hello, encrypted_hello };
  struct Case {
    const char* what;
    At at;
    std::function<void(ReconnectRig&)> act;
    std::vector<std::string> peer_sees;
  };
  const std::vector<Case> cases = {
      {"peer removed before its client_hello",
       At::client_hello,
       [](ReconnectRig& r) {
         (void)blocking::edit_remote_config(r.rig.profile, ReconnectRig::kDevice, *r.keychain,
                                            [](auto& c) {
                                              c.paired_peers.clear();
                                              return true;
                                            });
       },
       {"<closed>"}},
      {"first encrypted message a ping",
       At::encrypted_hello,
       [](ReconnectRig& r) { r.rig.send(R"({"type":"ping","ts_ms":1})"); },
       {revoked("expected_hello"), "<closed>"}},
      {"wrong paired token",
       At::encrypted_hello,
       [](ReconnectRig& r) { r.send_hello("another-token-entirely"); },
       {revoked("paired_token_invalid"), "<closed>"}},
      {"no paired token",
       At::encrypted_hello,
       [](ReconnectRig& r) { r.send_hello(std::nullopt); },
       {revoked("paired_token_invalid"), "<closed>"}},
      {"hello with another key",
       At::encrypted_hello,
       [](ReconnectRig& r) {
         auto other = records::RemoteEphemeralKeypair::generate();
         r.send_hello(kToken, base::base64::encode_url(other->public_key()));
       },
       {revoked("handshake_mismatch"), "<closed>"}},
      {"remote control stops",
       At::encrypted_hello,
       [](ReconnectRig& r) { r.rig.group.first.send_replace("remote_disabled"); },
       {revoked("remote_disabled"), "<closed>"}},
      {"agent stops",
       At::encrypted_hello,
       [](ReconnectRig& r) { r.rig.controls->request_stop(); },
       {revoked("local_emergency_stop"), "<closed>"}},
      {"encrypted hello deadline", At::encrypted_hello, [](ReconnectRig&) {}, {"<closed>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReconnectRig r;
    // Only the deadline's own case waits it out; the others act well before it on any machine.
    const bool deadline = std::string_view(c.what) == "encrypted hello deadline";
    r.start({std::string(kSessionId), "phone-1", std::string(kNonce)},
            {.encrypted_hello = deadline ? 600ms : 30'000ms});
    const auto key = r.accept_server_hello();
    ASSERT_FALSE(key.empty());
    if (c.at == At::client_hello) {
      c.act(r);
      r.send_client_hello(key);
    } else {
      r.send_client_hello(key);
      std::this_thread::sleep_for(200ms);  // the desktop has read it and agreed the keys
      c.act(r);
    }
    for (const auto& expected : c.peer_sees)
      EXPECT_EQ(expected == "<closed>" ? r.rig.receive_end() : r.rig.receive(), expected);
    EXPECT_TRUE(r.rig.ended_within(30s));
    EXPECT_TRUE(r.rig.peers().empty());
  }
}

TEST(ReconnectTask, VerifiedPeerGetsReadyAndItsRecordIsRefreshed) {
  ReconnectRig r;
  r.start();
  const auto key = r.accept_server_hello();
  ASSERT_FALSE(key.empty());
  r.send_client_hello(key, "phone-2");  // another peer's: ignored
  r.send_client_hello(key);
  std::this_thread::sleep_for(100ms);
  r.send_hello();
  const auto slug =
      load_remote_config(r.rig.profile, ReconnectRig::kDevice, *r.keychain)->device_slug;
  // No paired token: the peer keeps the one it has.
  EXPECT_EQ(r.rig.receive(), R"({"type":"ready","device_slug":")" + slug +
                                 R"(","peer_id":"phone-1","tier":"read_only_supervisor",)"
                                 R"("device_id":"device-1"})");
  EXPECT_EQ(r.rig.receive_starting(R"({"type":"projection")"), kFirstProjection);
  auto now = r.find_peer();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->label, "New name");
  EXPECT_GE(now->last_seen_ms, r.stored.last_seen_ms);
  EXPECT_EQ(now->created_at_ms, r.stored.created_at_ms);
  EXPECT_EQ(now->tier, r.stored.tier);
  EXPECT_EQ(now->paired_token_sha256, r.stored.paired_token_sha256);
  auto peers = r.rig.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].peer_id, "phone-1");

  // The supervisor's stop ends the connected session like any other.
  r.rig.session_stop.first.send_replace("superseded_by_reconnect");
  EXPECT_EQ(r.rig.receive_starting(R"({"type":"revoked")"), revoked("superseded_by_reconnect"));
  EXPECT_TRUE(r.rig.ended_within(5s));
}

}  // namespace
}  // namespace kesu::device_agent::remote
