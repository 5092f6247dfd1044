#include "device-link/remote/remote_records.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"
#include "device-link/labels.h"
#include "device-link/sealed.h"
#include "platform/sim/memory_keychain.h"

namespace kesu::device_link::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = RemoteError::Kind;
namespace kc = sealed::macos_keychain;

const Bytes kKey(32, 0x5a);
constexpr std::string_view kSlug = "desk-one";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string sha256_hex(std::string_view text) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return base::hex::encode(digest);
}

// An envelope of the given plaintext under the configuration's (or another) label.
Bytes envelope_of(std::string_view plaintext,
                  std::string_view label = labels::kRemoteConfigRecord) {
  return *sealed::seal_with_key(kKey, labels::bytes(label), bytes_of(plaintext));
}

std::string opened_text(const Bytes& envelope, std::string_view label) {
  auto plain = sealed::unseal_with_key(kKey, labels::bytes(label), envelope);
  EXPECT_TRUE(plain) << plain.error();
  return plain ? std::string(plain->view()) : std::string();
}

// A valid uncompressed point text (the curve is not checked by the encoding rule).
std::string point_text(std::uint8_t first = 0x04, std::size_t length = 65) {
  Bytes point(length, 0x11);
  point[0] = first;
  return base::base64::encode_url(point);
}

RemotePsk psk_of(std::uint8_t fill) {
  Bytes bytes(16, fill);
  return *RemotePsk::from_bytes(bytes);
}

// --- configuration -----------------------------------------------------------------------------

TEST(RemoteConfig, OpensWithDefaultsFromObjectAndArrayForms) {
  for (std::string_view text : {R"( {"device_slug":"desk-one"} )", R"([false,"desk-one"])"}) {
    auto config = unseal_remote_config(kKey, envelope_of(text));
    ASSERT_TRUE(config) << text << ": " << config.error().display();
    EXPECT_EQ(*config, RemoteControlConfig{.device_slug = std::string(kSlug)}) << text;
    EXPECT_FALSE(config->enabled);
    EXPECT_TRUE(config->require_sas_for_new_peer);
    EXPECT_EQ(config->default_tier, PeerTier::TaskDispatcher);
  }
}

TEST(RemoteConfig, ReadsEveryMemberAndNestedDefaults) {
  const std::string text =
      R"({"pair_request_nonce":18446744073709551615,"sas_decisions":[)"
      R"({"session_id":"s","peer_id":"p","action":"reject","decided_at_ms":9},)"
      R"(["s2","p2",{"approve":null},"read_only_supervisor",10]],)"
      R"("paired_peers":[["p","Phone","ab","read_only_supervisor",1,2]],)"
      R"("revocation_epoch":3,"default_tier":{"read_only_supervisor":null},)"
      R"("require_sas_for_new_peer":false,"device_slug":"desk-one","enabled":true})";
  auto config = unseal_remote_config(kKey, envelope_of(text));
  ASSERT_TRUE(config) << config.error().display();
  RemoteControlConfig expected{
      .enabled = true,
      .device_slug = "desk-one",
      .require_sas_for_new_peer = false,
      .default_tier = PeerTier::ReadOnlySupervisor,
      .revocation_epoch = 3,
      .paired_peers = {{"p", "Phone", "ab", PeerTier::ReadOnlySupervisor, 1, 2}},
      .sas_decisions = {{"s", "p", SasAction::Reject, PeerTier::TaskDispatcher, 9},
                        {"s2", "p2", SasAction::Approve, PeerTier::ReadOnlySupervisor, 10}},
      .pair_request_nonce = 18446744073709551615u,
  };
  EXPECT_EQ(*config, expected);
}

TEST(RemoteConfig, RefusesMalformedPlaintextAsInvalidPayload) {
  const std::string_view peer = R"("p","Phone","ab")";
  const std::string cases[] = {
      "{}",                                                      // no slug
      R"({"device_slug":"desk-one","colour":1})",                // unknown member
      R"({"device_slug":"desk-one","device_slug":"desk-one"})",  // twice
      R"({"device_slug":"desk-one"} x)",                         // trailing characters
      R"({"device_slug":"desk-one","enabled":1})",               // wrong type
      R"({"device_slug":"desk-one","revocation_epoch":-1})",     // negative
      R"({"device_slug":"desk-one","revocation_epoch":1.0})",    // not an integer
      R"({"device_slug":"desk-one","default_tier":"admin"})",    // unknown tier
      R"({"device_slug":"desk-one","default_tier":{"task_dispatcher":1}})",
      R"({"device_slug":"desk-one","paired_peers":[{"peer_id":"p","label":"Phone",)"
      R"("paired_token_sha256":"ab","created_at_ms":1,"last_seen_ms":2}]})",  // peer without tier
      R"({"device_slug":"desk-one","paired_peers":[[)" + std::string(peer) +
          R"(,"task_dispatcher",1,2,3]]})",
      R"({"device_slug":"desk-one","sas_decisions":[{"session_id":"s","peer_id":"p",)"
      R"("action":"approve","decided_at_ms":1,"extra":0}]})",
      R"({"device_slug":"desk-one","sas_decisions":[["s","p","approve"]]})",  // no time
      R"([false,"desk-one",true,"task_dispatcher",0,[],[],0,0])",             // nine values
      R"([])",
      "null",
      "{\"device_slug\":\"desk-\xff\"}",  // not UTF-8
  };
  for (const auto& text : cases) {
    auto config = unseal_remote_config(kKey, envelope_of(text));
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), RemoteError(Kind::InvalidPayload)) << text;
  }
}

TEST(RemoteConfig, SlugRuleOnSealingAndOpening) {
  struct Case {
    std::string slug;
    bool valid;
  };
  const Case cases[] = {
      {"desk-one", true},
      {"a--b", true},
      {"0123456789", true},
      {std::string(48, 'x'), true},
      {"abc", true},
      {"ab", false},
      {std::string(49, 'x'), false},
      {"Desk-one", false},
      {"-desk", false},
      {"desk-", false},
      {"desk_one", false},
      {"desk one", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_device_slug(c.slug), c.valid) << c.slug;
    RemoteControlConfig config{.device_slug = c.slug};
    auto envelope = seal_remote_config(kKey, config);
    if (c.valid) {
      ASSERT_TRUE(envelope) << c.slug;
      EXPECT_EQ(unseal_remote_config(kKey, *envelope), config);
    } else {
      ASSERT_FALSE(envelope) << c.slug;
      EXPECT_EQ(envelope.error(), RemoteError(Kind::InvalidDeviceSlug)) << c.slug;
      // A stored file whose slug breaks the rule opens to the same error.
      auto opened =
          unseal_remote_config(kKey, envelope_of(R"({"device_slug":")" + c.slug + R"("})"));
      ASSERT_FALSE(opened) << c.slug;
      EXPECT_EQ(opened.error(), RemoteError(Kind::InvalidDeviceSlug)) << c.slug;
    }
  }
}

TEST(RemoteConfig, SealsCompactJsonInTableOrder) {
  auto envelope = seal_remote_config(kKey, RemoteControlConfig{.device_slug = "desk-one"});
  ASSERT_TRUE(envelope);
  EXPECT_EQ(opened_text(*envelope, labels::kRemoteConfigRecord),
            R"({"enabled":false,"device_slug":"desk-one","require_sas_for_new_peer":true,)"
            R"("default_tier":"task_dispatcher","revocation_epoch":0,"paired_peers":[],)"
            R"("sas_decisions":[],"pair_request_nonce":0})");

  RemoteControlConfig full{
      .device_slug = "desk-one",
      .paired_peers = {{"p\"1", "T\xc3\xa9l\x01\x7f", "ab", PeerTier::ReadOnlySupervisor, 1, 2}},
      .sas_decisions = {{"s", "p", SasAction::Reject, PeerTier::TaskDispatcher, 9}},
  };
  envelope = seal_remote_config(kKey, full);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(opened_text(*envelope, labels::kRemoteConfigRecord),
            "{\"enabled\":false,\"device_slug\":\"desk-one\",\"require_sas_for_new_peer\":true,"
            "\"default_tier\":\"task_dispatcher\",\"revocation_epoch\":0,\"paired_peers\":[{"
            "\"peer_id\":\"p\\\"1\",\"label\":\"T\xc3\xa9l\\u0001\x7f\",\"paired_token_sha256\":"
            "\"ab\",\"tier\":\"read_only_supervisor\",\"created_at_ms\":1,\"last_seen_ms\":2}],"
            "\"sas_decisions\":[{\"session_id\":\"s\",\"peer_id\":\"p\",\"action\":\"reject\","
            "\"tier\":\"task_dispatcher\",\"decided_at_ms\":9}],\"pair_request_nonce\":0}");
  EXPECT_EQ(unseal_remote_config(kKey, *envelope), full);
}

TEST(RemoteConfig, MemberThatIsNotUtf8IsNotSealed) {
  RemoteControlConfig config{
      .device_slug = "desk-one",
      .paired_peers = {{"p", "bad\xff", "ab", PeerTier::TaskDispatcher, 1, 2}}};
  auto envelope = seal_remote_config(kKey, config);
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error(), RemoteError(Kind::InvalidPayload));
}

TEST(RemoteConfig, EnvelopeFailuresCarryTheSealedCode) {
  struct Case {
    Bytes envelope;
    Bytes key;
    std::string code;
  };
  const Bytes good = envelope_of(R"({"device_slug":"desk-one"})");
  Bytes altered = good;
  altered.back() ^= 1;
  const Case cases[] = {
      {envelope_of(R"({"device_slug":"desk-one"})", labels::kRemotePairTicketRecord), kKey,
       "sealed_decrypt_failed"},
      {altered, kKey, "sealed_decrypt_failed"},
      {good, Bytes(32, 0x5b), "sealed_decrypt_failed"},
      {Bytes(good.begin(), good.begin() + 35), kKey, "sealed_envelope_invalid"},
  };
  for (const auto& c : cases) {
    auto config = unseal_remote_config(c.key, c.envelope);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), RemoteError::sealed_state(c.code));
  }
  auto sealed = seal_remote_config(Bytes(31, 1), RemoteControlConfig{.device_slug = "desk-one"});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), RemoteError::sealed_state("seal_encrypt_failed"));
}

TEST(RemoteConfig, KeychainFormsShareOneKeyAndOpeningNeverCreatesIt) {
  platform::keychain::MemoryKeychain store;
  const RemoteControlConfig config{.enabled = true, .device_slug = "desk-one"};

  auto missing = unseal_remote_config_keychain(store, envelope_of(R"({"device_slug":"desk-one"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), RemoteError::sealed_state("keychain_key_missing"));
  EXPECT_EQ(store.add_calls(), 0u);
  EXPECT_FALSE(store.get(kc::kRemoteControlKey.service, kc::kRemoteControlKey.account));

  auto envelope = seal_remote_config_keychain(store, config);
  ASSERT_TRUE(envelope) << envelope.error().display();
  auto key = store.get(kc::kRemoteControlKey.service, kc::kRemoteControlKey.account);
  ASSERT_TRUE(key);
  EXPECT_EQ(unseal_remote_config(key->span(), *envelope), config);
  EXPECT_EQ(unseal_remote_config_keychain(store, *envelope), config);

  // A ticket sealed through the keychain uses the same key but its own label.
  auto ticket = seal_remote_pair_ticket_keychain(store, RemotePairTicket{});
  ASSERT_TRUE(ticket);
  EXPECT_EQ(store.add_calls(), 1u);
  EXPECT_TRUE(sealed::unseal_with_key(key->span(), labels::bytes(labels::kRemotePairTicketRecord),
                                      *ticket));

  store.script_copy(-25308);
  auto failed = unseal_remote_config_keychain(store, *envelope);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), RemoteError::sealed_state("keychain_read_failed:-25308"));
  platform::keychain::MemoryKeychain empty;
  empty.script_add(-34);
  auto not_created = seal_remote_config_keychain(empty, config);
  ASSERT_FALSE(not_created);
  EXPECT_EQ(not_created.error(), RemoteError::sealed_state("keychain_write_failed:-34"));
}

TEST(RemoteConfig, FindVerifiedPeer) {
  const std::string token = "tok-A";
  const std::string digest = sha256_hex(token);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const RemoteControlConfig config{
      .device_slug = "desk-one",
      .paired_peers = {
          {"other", "O", digest, PeerTier::TaskDispatcher, 1, 1},
          {"p", "empty", sha256_hex(""), PeerTier::TaskDispatcher, 2, 2},
          {"p", "upper", upper, PeerTier::TaskDispatcher, 3, 3},
          {"p", "long", digest + "0", PeerTier::TaskDispatcher, 4, 4},
          {"p", "short", digest.substr(0, 63), PeerTier::TaskDispatcher, 5, 5},
          {"p", "first", digest, PeerTier::ReadOnlySupervisor, 6, 6},
          {"p", "second", digest, PeerTier::TaskDispatcher, 7, 7},
          {"q", "upper only", upper, PeerTier::TaskDispatcher, 8, 8},
      }};
  auto found = config.find_verified_peer("p", token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "first");
  EXPECT_EQ(config.find_verified_peer("other", token)->label, "O");
  EXPECT_FALSE(config.find_verified_peer("p", ""));  // even with the empty text's digest stored
  EXPECT_FALSE(config.find_verified_peer("q", token));
  EXPECT_FALSE(config.find_verified_peer("P", token));
  EXPECT_FALSE(config.find_verified_peer("p", "tok-B"));
  EXPECT_FALSE(config.find_verified_peer("nobody", token));
}

// --- pair ticket ------------------------------------------------------------------------------

TEST(RemotePairTicket, SealsUncheckedFieldsUnderItsOwnLabel) {
  RemotePairTicket empty;
  auto envelope = seal_remote_pair_ticket(kKey, empty);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(opened_text(*envelope, labels::kRemotePairTicketRecord),
            R"({"session_id":"","pair_url_fragment":"","device_slug":"","expires_at_ms":0,)"
            R"("created_at_ms":0,"revocation_epoch":0})");
  auto as_config = unseal_remote_config(kKey, *envelope);
  ASSERT_FALSE(as_config);
  EXPECT_EQ(as_config.error(), RemoteError::sealed_state("sealed_decrypt_failed"));

  RemotePairTicket ticket{"sess-1", base::SecretString::from("v=1&t=sess-1"), "Not A Slug", 5, 4,
                          3};
  envelope = seal_remote_pair_ticket(kKey, ticket);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(opened_text(*envelope, labels::kRemotePairTicketRecord),
            R"({"session_id":"sess-1","pair_url_fragment":"v=1&t=sess-1","device_slug":)"
            R"("Not A Slug","expires_at_ms":5,"created_at_ms":4,"revocation_epoch":3})");

  auto config = seal_remote_config(kKey, RemoteControlConfig{.device_slug = "desk-one"});
  ASSERT_TRUE(config);
  EXPECT_FALSE(
      sealed::unseal_with_key(kKey, labels::bytes(labels::kRemotePairTicketRecord), *config));

  RemotePairTicket bad{.session_id = "s\xc3"};
  auto refused = seal_remote_pair_ticket(kKey, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RemoteError(Kind::InvalidPayload));
}

TEST(RemotePairTicket, OpensAsTheShellReadsIt) {
  RemotePairTicket ticket{"sess-9",          base::SecretString::from("v=1&t=sess-9&k=secret"),
                          "desk-one",        1'700'000'000'000,
                          1'699'999'000'000, 7};
  auto envelope = seal_remote_pair_ticket(kKey, ticket);
  ASSERT_TRUE(envelope);
  auto opened = unseal_remote_pair_ticket(kKey, *envelope);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->session_id, "sess-9");
  EXPECT_EQ(opened->pair_url_fragment.view(), "v=1&t=sess-9&k=secret");
  EXPECT_EQ(opened->device_slug, "desk-one");
  EXPECT_EQ(opened->expires_at_ms, 1'700'000'000'000u);  // no expiry check here
  EXPECT_EQ(opened->created_at_ms, 1'699'999'000'000u);
  EXPECT_EQ(opened->revocation_epoch, 7u);

  // The array form of the record opens too.
  auto as_array = unseal_remote_pair_ticket(
      kKey, envelope_of(R"(["s","f","d",1,2,3])", labels::kRemotePairTicketRecord));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->pair_url_fragment.view(), "f");

  const Bytes other_key(32, 0x11);
  struct Case {
    const char* what;
    Bytes sealed;
    std::span<const std::uint8_t> key;
    RemoteError error;
  };
  const Case cases[] = {
      {"another key", *envelope, other_key, RemoteError::sealed_state("sealed_decrypt_failed")},
      {"35 bytes", Bytes(envelope->begin(), envelope->begin() + 35), kKey,
       RemoteError::sealed_state("sealed_envelope_invalid")},
      {"a configuration envelope",
       envelope_of(R"({"device_slug":"desk-one"})", labels::kRemoteConfigRecord), kKey,
       RemoteError::sealed_state("sealed_decrypt_failed")},
      {"a member missing",
       envelope_of(R"({"session_id":"s","pair_url_fragment":"secret-fragment","device_slug":"d",)"
                   R"("expires_at_ms":1,"created_at_ms":2})",
                   labels::kRemotePairTicketRecord),
       kKey, Kind::InvalidPayload},
      {"an unknown member",
       envelope_of(R"({"session_id":"s","pair_url_fragment":"f","device_slug":"d",)"
                   R"("expires_at_ms":1,"created_at_ms":2,"revocation_epoch":3,"x":0})",
                   labels::kRemotePairTicketRecord),
       kKey, Kind::InvalidPayload},
      {"trailing text", envelope_of(R"(["s","f","d",1,2,3] [])", labels::kRemotePairTicketRecord),
       kKey, Kind::InvalidPayload},
  };
  for (const auto& c : cases) {
    auto refused = unseal_remote_pair_ticket(c.key, c.sealed);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
  }
}

TEST(RemotePairTicket, KeychainFormNeverCreatesTheKey) {
  platform::keychain::MemoryKeychain store;
  auto envelope = seal_remote_pair_ticket(kKey, RemotePairTicket{.session_id = "s"});
  ASSERT_TRUE(envelope);
  auto missing = unseal_remote_pair_ticket_keychain(store, *envelope);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), RemoteError::sealed_state("keychain_key_missing"));
  EXPECT_EQ(missing.error().display(),
            "sealed remote state operation failed: keychain_key_missing");
  EXPECT_EQ(
      store.copy_generic_password(kc::kRemoteControlKey.service, kc::kRemoteControlKey.account)
          ->status,
      platform::keychain::kItemNotFound);

  store.script_copy(-25308);
  EXPECT_EQ(unseal_remote_pair_ticket_keychain(store, *envelope).error(),
            RemoteError::sealed_state("keychain_read_failed:-25308"));

  ASSERT_EQ(store.add_generic_password(kc::kRemoteControlKey.service, kc::kRemoteControlKey.account,
                                       kKey),
            platform::keychain::kSuccess);
  auto opened = unseal_remote_pair_ticket_keychain(store, *envelope);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->session_id, "s");
}

// --- revocation ---------------------------------------------------------------------------------

TEST(RemoteConfig, RevokeAllForgetsEveryPeerAndRaisesTheEpoch) {
  const RemoteControlConfig base{
      .enabled = true,
      .device_slug = "desk-one",
      .require_sas_for_new_peer = false,
      .default_tier = PeerTier::ReadOnlySupervisor,
      .paired_peers = {{"p1", "Phone", std::string(64, 'a'), PeerTier::TaskDispatcher, 1, 2}},
      .sas_decisions = {{"s1", "p1", SasAction::Approve, PeerTier::TaskDispatcher, 3}},
      .pair_request_nonce = 9};
  const std::pair<std::uint64_t, std::uint64_t> epochs[] = {
      {0, 1},
      {41, 42},
      {18446744073709551614u, 18446744073709551615u},
      {18446744073709551615u, 18446744073709551615u}};
  for (const auto& [before, after] : epochs) {
    RemoteControlConfig config = base;
    config.revocation_epoch = before;
    config.revoke_all();
    RemoteControlConfig expected = base;
    expected.revocation_epoch = after;
    expected.paired_peers.clear();
    expected.sas_decisions.clear();
    EXPECT_EQ(config, expected) << before;
  }
}

// --- device slug ------------------------------------------------------------------------------

TEST(DefaultDeviceSlug, KnownSeedsAndTheShapeOfEverySlug) {
  EXPECT_EQ(default_device_slug("abc"), "desktop-q9w1dfw-azure-grove");
  EXPECT_EQ(default_device_slug(""), "desktop-werc8gm-swift-stone");
  std::set<char> code_chars;
  std::size_t shortest = 99, longest = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string seed = "seed-" + std::to_string(i);
    const std::string slug = default_device_slug(seed).value_or("");
    ASSERT_TRUE(validate_device_slug(slug)) << slug;
    ASSERT_EQ(slug.substr(0, 8), "desktop-") << slug;
    ASSERT_EQ(slug[15], '-') << slug;
    for (char c : slug.substr(8, 7)) {
      ASSERT_EQ(std::string_view("ilou").find(c), std::string_view::npos) << slug;
      code_chars.insert(c);
    }
    shortest = std::min(shortest, slug.size());
    longest = std::max(longest, slug.size());
  }
  EXPECT_EQ(code_chars.size(), 32u);  // every code character is reachable
  EXPECT_GE(shortest, 25u);
  EXPECT_LE(longest, 31u);
  EXPECT_EQ(default_device_slug("abc"), default_device_slug("abc"));
}

// --- pairing-link fragment --------------------------------------------------------------------

TEST(PairUrlFragment, FormatsEveryValueUnchanged) {
  const std::string point = point_text();
  auto fragment = format_pair_url_fragment("S_1-x", "desk-one", point, psk_of(0xfb), 1700000000);
  ASSERT_TRUE(fragment);
  const std::string k = base::base64::encode_url(Bytes(16, 0xfb));
  EXPECT_EQ(fragment->view(), "v=1&t=S_1-x&s=desk-one&p=" + point + "&k=" + k + "&e=1700000000");
  EXPECT_EQ(k.size(), 22u);
  EXPECT_EQ(point.size(), 87u);

  auto max_expiry = format_pair_url_fragment(std::string(128, 'a'), "abc", point, psk_of(0),
                                             18446744073709551615u);
  ASSERT_TRUE(max_expiry);
  EXPECT_TRUE(max_expiry->view().ends_with("&k=AAAAAAAAAAAAAAAAAAAAAA&e=18446744073709551615"));
}

TEST(PairUrlFragment, ChecksSessionThenSlugThenKey) {
  const std::string good = point_text();
  const std::string bad_key = point_text(0x02);
  struct Case {
    std::string session, slug, key;
    Kind error;
  };
  const Case cases[] = {
      {std::string(129, 'a'), "desk-one", good, Kind::InvalidPairingUrl},
      {"", "desk-one", good, Kind::InvalidPairingUrl},
      {"a.b", "desk-one", good, Kind::InvalidPairingUrl},
      {"a:b", "-desk", bad_key, Kind::InvalidPairingUrl},
      {"sess", "-desk", bad_key, Kind::InvalidDeviceSlug},
      {"sess", "desk-one", bad_key, Kind::InvalidPublicKey},
      {"sess", "desk-one", good + "=", Kind::InvalidPublicKey},
      {"sess", "desk-one", point_text(0x04, 64), Kind::InvalidPublicKey},
      {"sess", "desk-one", point_text(0x04, 66), Kind::InvalidPublicKey},
      {"sess", "desk-one", base::base64::encode_standard(Bytes(65, 0xfb)), Kind::InvalidPublicKey},
  };
  for (const auto& c : cases) {
    auto fragment = format_pair_url_fragment(c.session, c.slug, c.key, psk_of(1), 1);
    ASSERT_FALSE(fragment) << c.session << " " << c.slug << " " << c.key;
    EXPECT_EQ(fragment.error(), RemoteError(c.error)) << c.session << " " << c.slug;
  }
}

// --- status -----------------------------------------------------------------------------------

TEST(RemoteStatus, WritesPendingRequestOnlyWhenThereIsOne) {
  RemoteControlStatus status{.plugin_installed = true, .relay_state = "idle", .updated_at_ms = 7};
  auto text = encode_remote_status(status);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"plugin_installed":true,"enabled":false,"connected_peers":[],)"
                   R"("relay_state":"idle","revocation_epoch":0,"updated_at_ms":7})");
  EXPECT_EQ(json::read<RemoteControlStatus>(*text), status);

  status.enabled = true;
  status.connected_peers = {{"s1", "p1", "Phone", PeerTier::ReadOnlySupervisor, 1, 2}};
  status.pending_sas = PendingSasRequest{"s2", "p2", "Tablet", "123-456", 9};
  status.revocation_epoch = 4;
  text = encode_remote_status(status);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"plugin_installed":true,"enabled":true,"connected_peers":[{"session_id":"s1",)"
            R"("peer_id":"p1","peer_label":"Phone","tier":"read_only_supervisor",)"
            R"("connected_at_ms":1,"last_activity_ms":2}],"pending_sas":{"session_id":"s2",)"
            R"("peer_id":"p2","peer_label":"Tablet","sas_code":"123-456","expires_at_ms":9},)"
            R"("relay_state":"idle","revocation_epoch":4,"updated_at_ms":7})");
  EXPECT_EQ(json::read<RemoteControlStatus>(*text), status);

  // Readers take an absent or null pending request as none.
  auto with_null = json::read<RemoteControlStatus>(
      R"({"plugin_installed":false,"enabled":false,"connected_peers":[],"pending_sas":null,)"
      R"("relay_state":"","revocation_epoch":0,"updated_at_ms":0})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->pending_sas);

  status.relay_state = "\xe2\x82";
  auto refused = encode_remote_status(status);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RemoteError(Kind::InvalidPayload));
}

TEST(RemoteStatus, TheShellDecodesWhatTheStrictReaderAccepts) {
  const std::string peer =
      R"({"session_id":"s1","peer_id":"p1","peer_label":"Phone","tier":"read_only_supervisor",)"
      R"("connected_at_ms":1,"last_activity_ms":2})";
  const std::string pending =
      R"({"session_id":"s2","peer_id":"p2","peer_label":"Tablet","sas_code":"123-456",)"
      R"("expires_at_ms":9})";
  const std::string tail = R"("relay_state":"idle","revocation_epoch":4,"updated_at_ms":7)";
  const RemoteControlStatus bare{
      .plugin_installed = true, .relay_state = "idle", .revocation_epoch = 4, .updated_at_ms = 7};
  RemoteControlStatus full = bare;
  full.enabled = true;
  full.connected_peers = {{"s1", "p1", "Phone", PeerTier::ReadOnlySupervisor, 1, 2}};
  full.pending_sas = PendingSasRequest{"s2", "p2", "Tablet", "123-456", 9};

  struct Case {
    std::string text;
    std::optional<RemoteControlStatus> expected;  // none: InvalidPayload
  };
  const Case cases[] = {
      {R"({"plugin_installed":true,"enabled":false,)" + tail + "}", bare},
      {R"({"plugin_installed":true,"enabled":false,"pending_sas":null,)" + tail + "}", bare},
      {R"({"plugin_installed":true,"enabled":true,"connected_peers":[)" + peer +
           R"(],"pending_sas":)" + pending + "," + tail + "}",
       full},
      {R"([true,true,[["s1","p1","Phone","read_only_supervisor",1,2]],)"
       R"(["s2","p2","Tablet","123-456",9],"idle",4,7])",
       full},
      {R"([true,false,[],null,"idle",4,7])"
       "\n",
       bare},
      {R"([true,false,[],null,"idle",4])", std::nullopt},
      {R"({"plugin_installed":true,"enabled":false,)" + tail + R"(,"extra":0})", std::nullopt},
      {R"({"plugin_installed":true,"enabled":false,"enabled":false,)" + tail + "}", std::nullopt},
      {R"({"plugin_installed":true,"enabled":false,)" + tail + "}\n{}", std::nullopt},
      {R"({"plugin_installed":true,"enabled":false,"connected_peers":[{"session_id":"s"}],)" +
           tail + "}",
       std::nullopt},
      {R"({"plugin_installed":true,"enabled":false,"relay_state":"idle","revocation_epoch":-1,)"
       R"("updated_at_ms":7})",
       std::nullopt},
      {R"({"plugin_installed":true,"enabled":false,"relay_state":"idle","updated_at_ms":7})",
       std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_remote_status(c.text);
    if (c.expected) {
      EXPECT_EQ(decoded, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), RemoteError(Kind::InvalidPayload)) << c.text;
    }
  }
}

}  // namespace
}  // namespace kesu::device_link::remote
