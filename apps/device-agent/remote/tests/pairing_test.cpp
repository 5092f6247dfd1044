#include "device-agent/remote/pairing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/remote/handshake.h"
#include "device-agent/remote/tests/remote_profile.h"

namespace kesu::device_agent::remote {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(MintReply, Checks) {
  const std::string id128(128, 'a');
  const std::string exact = [] {
    std::string text = R"({"session_id":"abc","expires_at_ms":1700000060000})";
    text.resize(16384, ' ');
    return text;
  }();
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"201 with a body", 201, R"({"session_id":"abc","expires_at_ms":1700000060000})", true},
      {"extra key", 200, R"({"session_id":"abc","expires_at_ms":1700000060000,"x":[1]})", true},
      {"array form", 200, R"(["abc",1700000060000])", true},
      {"16384 bytes", 200, exact, true},
      {"16385 bytes", 200, exact + " ", false},
      {"302", 302, "", false},
      {"500", 500, R"({"session_id":"abc","expires_at_ms":1700000060000})", false},
      {"repeated session_id", 200,
       R"({"session_id":"abc","session_id":"abd","expires_at_ms":1700000060000})", false},
      {"expiry equal to now", 200, R"({"session_id":"abc","expires_at_ms":1700000000000})", false},
      {"expiry just after now", 200, R"({"session_id":"abc","expires_at_ms":1700000000001})", true},
      {"128-character id", 200,
       R"({"session_id":")" + id128 + R"(","expires_at_ms":1700000060000})", true},
      {"129-character id", 200,
       R"({"session_id":")" + id128 + R"(a","expires_at_ms":1700000060000})", false},
      {"id with a dot", 200, R"({"session_id":"a.b","expires_at_ms":1700000060000})", false},
      {"trailing text", 200, R"({"session_id":"abc","expires_at_ms":1700000060000} x)", false},
      {"missing expiry", 200, R"({"session_id":"abc"})", false},
  };
  for (const auto& c : cases) {
    auto reply = check_mint_reply(c.status, c.body, kNow);
    EXPECT_EQ(reply.has_value(), c.accepted) << c.what;
  }
}

TEST(MintUrl, HttpFormOfTheEndpoint) {
  EXPECT_EQ(pair_mint_url("https://svc.example/v1/device", false).value(),
            "https://svc.example/v1/remote/pair");
  EXPECT_EQ(pair_mint_url("wss://svc.example:8443/", false).value(),
            "https://svc.example:8443/v1/remote/pair");
  EXPECT_EQ(pair_mint_url("ws://127.0.0.1:8080/", true).value(),
            "http://127.0.0.1:8080/v1/remote/pair");
  EXPECT_FALSE(pair_mint_url("ws://127.0.0.1:8080/", false));
  EXPECT_FALSE(pair_mint_url("wss://svc.example/?x=1", false));
}

records::SasDecision decision(std::string session, std::string peer, records::SasAction action,
                              std::uint64_t at) {
  return {.session_id = std::move(session),
          .peer_id = std::move(peer),
          .action = action,
          .tier = records::PeerTier::ReadOnlySupervisor,
          .decided_at_ms = at};
}

TEST(SasDecisionLookup, LatestMatchingWins) {
  using records::SasAction;
  const std::vector<records::SasDecision> list = {
      decision("s1", "p1", SasAction::Reject, 1), decision("s1", "p1", SasAction::Approve, 2),
      decision("s2", "", SasAction::Reject, 3), decision("s3", "other", SasAction::Approve, 4)};
  struct Case {
    const char* session;
    const char* peer;
    std::optional<std::uint64_t> found;  // decided_at_ms of the decision found
  };
  const std::vector<Case> cases = {
      {"s1", "p1", 2},             // reject then approve: the later wins
      {"s2", "p9", 3},             // an empty peer id applies to any peer of the session
      {"s3", "p1", std::nullopt},  // another peer
      {"s4", "p1", std::nullopt},  // another session
  };
  for (const auto& c : cases) {
    auto found = find_sas_decision(list, c.session, c.peer);
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.session;
    if (found) {
      EXPECT_EQ(found->decided_at_ms, *c.found) << c.session;
    }
  }
}

TEST(ClientHello, ALabelOfWhiteSpaceInAnyScriptIsBlank) {
  auto keys = records::RemoteEphemeralKeypair::generate();
  ASSERT_TRUE(keys);
  const std::string key = base::base64::encode_url(keys->public_key());
  auto hello = [&](std::string_view id, std::string_view label) {
    return R"({"type":"client_hello","peer_pubkey_b64":")" + key + R"(","peer_id":")" +
           std::string(id) + R"(","peer_label":")" + std::string(label) + R"("})";
  };
  const struct {
    std::string text;
    bool acceptable;
  } cases[] = {
      {hello("phone-1", "My phone"), true},
      {hello("phone-1", "\u3000手机"), true},
      {hello("phone-1", " \\t"), false},
      {hello("phone-1", "\u3000"), false},         // ideographic space
      {hello("phone-1", "\u00a0\u2003 "), false},  // no-break and em spaces
      {hello("phone-1", ""), false},
      {hello("", "My phone"), false},
  };
  for (const auto& c : cases) {
    auto accepted = acceptable_client_hello(c.text);
    EXPECT_EQ(accepted.has_value(), c.acceptable) << c.text;
  }
}

TEST(SasExpiry, SaturatesAtTheLargestValue) {
  EXPECT_EQ(sas_expiry_ms(kNow), kNow + 60'000);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(sas_expiry_ms(kMax - 59'999), kMax);
  EXPECT_EQ(sas_expiry_ms(kMax - 60'000), kMax);
}

TEST(PendingSasGuardTest, ClearsOnlyItsOwnSession) {
  kesu::testing::ScratchDir dir("kesu-pairing");
  auto status = std::make_shared<RemoteStatusState>(
      dir.root(), [](std::move_only_function<void()> job) { job(); });
  status->lock().reset_status_installed(true, 0);
  auto pending = [](std::string session) {
    return records::PendingSasRequest{.session_id = std::move(session),
                                      .peer_id = "p",
                                      .peer_label = "phone",
                                      .sas_code = "123-456",
                                      .expires_at_ms = kNow};
  };
  {
    const PendingSasGuard guard(status, "mine");
    status->lock().set_pending_sas(pending("mine"));
    EXPECT_EQ(status->lock().status().relay_state, "awaiting_sas");
  }
  EXPECT_FALSE(status->lock().status().pending_sas);
  EXPECT_EQ(status->lock().status().relay_state, "ready");
  {
    const PendingSasGuard guard(status, "mine");
    status->lock().set_pending_sas(pending("newer"));
  }
  ASSERT_TRUE(status->lock().status().pending_sas);
  EXPECT_EQ(status->lock().status().pending_sas->session_id, "newer");
}

TEST(RelayStateUnlessConnected, LeavesAConnectedStatusAlone) {
  kesu::testing::ScratchDir dir("kesu-pairing");
  RemoteStatusState status(dir.root(), [](std::move_only_function<void()> job) { job(); });
  status.lock().reset_status_installed(true, 0);
  set_relay_state_unless_connected(status, "pair_mint_failed");
  EXPECT_EQ(status.lock().status().relay_state, "pair_mint_failed");
  status.lock().status().connected_peers.push_back({.session_id = "s", .peer_id = "p"});
  status.lock().status().relay_state = "connected";
  set_relay_state_unless_connected(status, "relay_connect_failed");
  EXPECT_EQ(status.lock().status().relay_state, "connected");
}

TEST(PairTicketFile, WrittenPrivateAndOpens) {
  testing::RemoteProfile profile;
  records::RemoteControlConfig config =
      load_remote_config_or_default(profile.profile, testing::kDevice, profile.keychain);
  EXPECT_FALSE(config.enabled);
  EXPECT_TRUE(config.require_sas_for_new_peer);
  const records::RemotePairTicket ticket{.session_id = "s1",
                                         .pair_url_fragment = base::SecretString::from("v=1&t=s1"),
                                         .device_slug = config.device_slug,
                                         .expires_at_ms = kNow,
                                         .created_at_ms = kNow - 5,
                                         .revocation_epoch = 3};
  ASSERT_TRUE(write_pair_ticket(profile.profile, ticket, profile.keychain));
  const auto path = profile.profile / kRemoteTicketFile;
  EXPECT_EQ(kesu::testing::mode_of(path), 0600u);
  const auto bytes = kesu::testing::read_bytes(path);
  auto opened = records::unseal_remote_pair_ticket_keychain(
      profile.keychain, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->pair_url_fragment.view(), "v=1&t=s1");
  EXPECT_EQ(opened->revocation_epoch, 3u);
}

}  // namespace
}  // namespace kesu::device_agent::remote
