// Readers and the writer of the remote peer's messages.
#include "device-link/protocol/remote_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device-link/protocol/inspect.h"

namespace kesu::device_link::protocol {
namespace {

struct Case {
  std::string text;
  // The message written back (every member, a token as "<redacted>"), or the start of the
  // reader's error when it begins with "!".
  std::string expected;
};

void run(std::string_view kind, const Case& c) {
  const auto* k = inspect::find(kind);
  ASSERT_NE(k, nullptr) << kind;
  auto back = k->decode(c.text);
  if (c.expected.starts_with("!")) {
    ASSERT_FALSE(back) << kind << ": " << c.text << " read as " << *back;
    EXPECT_TRUE(back.error().starts_with(c.expected.substr(1)))
        << kind << ": " << c.text << "\n  error: " << back.error();
  } else {
    ASSERT_TRUE(back) << kind << ": " << c.text << "\n  error: " << back.error();
    EXPECT_EQ(*back, c.expected) << kind << ": " << c.text;
  }
}

TEST(RemoteToDesktop, MessageForms) {
  const Case cases[] = {
      // Kinds without members ignore other members; "type" may stand anywhere.
      {R"({"type":"pause","x":[1,{"y":null}],"type2":true})", R"({"type":"pause"})"},
      {R"({"a":1,"type":"resume"})", R"({"type":"resume"})"},
      {R"(["stop"])", R"({"type":"stop"})"},
      {R"({"type":"request_frame"})", R"({"type":"request_frame"})"},
      {R"({"type":"\u0070ause"})", R"({"type":"pause"})"},
      {R"({"ts_ms":5,"type":"ping"})", R"({"type":"ping","ts_ms":5})"},
      {R"({"type":"ping","ts_ms":18446744073709551615})",
       R"({"type":"ping","ts_ms":18446744073709551615})"},
      {R"(["set_stream",false])", R"({"type":"set_stream","frames":false})"},
      {R"(["task_submit","do \"it\""])", R"({"type":"task_submit","content":"do \"it\""})"},
      {R"({"type":"hello","peer_pubkey_b64":"K","peer_label":"L","peer_id":"P"})",
       R"({"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":null})"},
      {R"({"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":null})",
       R"({"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":null})"},
      {R"({"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":"t"})",
       R"({"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":"<redacted>"})"},
      {R"(["hello","P","L","K"])",
       R"({"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":null})"},
      {"\n {\"type\":\"stop\"} \r\n\t", R"({"type":"stop"})"},
      // Refusals.
      {R"({"type":"ping"})", "!missing field `ts_ms`"},
      {R"({"type":"ping","ts_ms":-1})", "!invalid value: integer `-1`"},
      {R"({"type":"ping","ts_ms":1.5})", "!invalid type: floating point"},
      {R"({"type":"ping","ts_ms":5e0})", "!invalid type: floating point"},
      {R"({"type":"ping","ts_ms":18446744073709551616})",
       "!invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"type":"ping","ts_ms":"5"})", "!invalid type: string"},
      {R"({"type":"set_stream","frames":1})", "!invalid type: integer `1`"},
      {R"({"type":"task_submit","content":"x","extra":1})", "!unknown field `extra`"},
      {R"({"type":"set_stream","frames":true,"x":0})", "!unknown field `x`"},
      {R"({"type":"ping","ts_ms":1,"x":0})", "!unknown field `x`"},
      {R"({"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","token":"t"})",
       "!unknown field `token`, expected one of `peer_id`, `peer_label`, `peer_pubkey_b64`, "
       "`paired_token`"},
      {R"({"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":5})",
       "!invalid type: integer `5`, expected a string"},
      {R"({"type":"task_submit","content":"a","content":"b"})", "!duplicate field `content`"},
      {R"({"type":"Pause"})",
       "!unknown variant `Pause`, expected one of `hello`, `task_submit`, `pause`, `resume`, "
       "`stop`, `request_frame`, `set_stream`, `ping`"},
      {R"({"type":"pause","type":"pause"})", "!duplicate field `type`"},
      {R"({"kind":"pause"})", "!missing field `type`"},
      {R"({"type":2})", "!invalid type: integer `2`"},
      {R"(["pause",1])", "!invalid length"},
      {R"([])", "!missing field `type`"},
      {R"(["hello","P","L"])",
       "!invalid length 2, expected struct variant RemoteToDesktop::Hello with 4 elements"},
      {R"(["task_submit"])",
       "!invalid length 0, expected struct variant RemoteToDesktop::TaskSubmit with 1 element"},
      {R"(["set_stream"])",
       "!invalid length 0, expected struct variant RemoteToDesktop::SetStream with 1 element"},
      {R"(["ping"])",
       "!invalid length 0, expected struct variant RemoteToDesktop::Ping with 1 element"},
      {R"(["ping",1,2])", "!invalid length"},
      // Messages that may hold a token never quote a string of the input.
      {R"("pause")", "!invalid type: string, expected internally tagged enum RemoteToDesktop"},
      {"null", "!invalid type: null, expected internally tagged enum RemoteToDesktop"},
      {R"({"type":"pause"} x)", "!trailing characters"},
      {R"({"type":"pause"}{})", "!trailing characters"},
      {"", "!EOF while parsing a value"},
      {"{\"type\":\"task_submit\",\"content\":\"\xff\"}", "!"},
      {R"({"type":"pause","x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       R"({"type":"pause"})"},
      {R"({"type":"pause","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "!recursion limit exceeded"},
  };
  for (const auto& c : cases) run("remote-to-desktop", c);
}

TEST(RemoteRelayHandshake, ReadsBothKindsAndWritesThemBack) {
  const Case cases[] = {
      {R"({"peer_label":"L","type":"client_hello","peer_id":"P","peer_pubkey_b64":"K"})",
       R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L"})"},
      {R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L","paired_token":null})",
       R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L"})"},
      {R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L","paired_token":"secret"})",
       R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L","paired_token":"<redacted>"})"},
      {R"(["client_hello","K","P","L"])",
       R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L"})"},
      {R"(["client_hello","K","P","L",null])",
       R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L"})"},
      {" {\"type\":\"server_hello\",\"desktop_pubkey_b64\":\"D\"} \n\n ",
       R"({"type":"server_hello","desktop_pubkey_b64":"D"})"},
      {R"(["client_hello","K","P"])",
       "!invalid length 2, expected struct variant RemoteRelayHandshake::ClientHello with 4 "
       "elements"},
      {R"(["server_hello"])",
       "!invalid length 0, expected struct variant RemoteRelayHandshake::ServerHello with 1 "
       "element"},
      {R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L","x":1})",
       "!unknown field `x`, expected one of `peer_pubkey_b64`, `peer_id`, `peer_label`, "
       "`paired_token`"},
      {R"({"type":"server_hello"})", "!missing field `desktop_pubkey_b64`"},
      {R"({"type":"hello"})",
       "!unknown variant `hello`, expected `client_hello` or `server_hello`"},
      {R"(5)", "!invalid type: integer `5`, expected internally tagged enum RemoteRelayHandshake"},
      {R"({"type":"server_hello","desktop_pubkey_b64":"D"}  x)", "!trailing characters"},
      // A token's text never appears in an error.
      {R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L","paired_token":"hunter2","x":1})",
       "!unknown field `x`"},
  };
  for (const auto& c : cases) run("handshake", c);
  auto refused = decode_remote_relay_handshake(
      R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L","paired_token":["hunter2"]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("hunter2"), std::string::npos) << refused.error().message;
}

TEST(RemoteRelayHandshake, WriterLeavesAbsentTokenOut) {
  using H = RemoteRelayHandshake;
  const std::string key(87, 'A');
  EXPECT_EQ(encode_remote_relay_handshake({H::ServerHello{key}})->view(),
            R"({"type":"server_hello","desktop_pubkey_b64":")" + key + R"("})");
  EXPECT_EQ(
      encode_remote_relay_handshake({H::ClientHello{"K", "P\n", "\xc3\xa9\x01", std::nullopt}})
          ->view(),
      "{\"type\":\"client_hello\",\"peer_pubkey_b64\":\"K\",\"peer_id\":\"P\\n\","
      "\"peer_label\":\"\xc3\xa9\\u0001\"}");
  EXPECT_EQ(
      encode_remote_relay_handshake(
          {H::ClientHello{"K", "P", "L", base::SecretString::from("tok")}})
          ->view(),
      R"({"type":"client_hello","peer_pubkey_b64":"K","peer_id":"P","peer_label":"L","paired_token":"tok"})");
  // What the writer makes, the reader takes back.
  auto back = decode_remote_relay_handshake(
      encode_remote_relay_handshake(
          {H::ClientHello{"K", "P", "L", base::SecretString::from("tok")}})
          ->view());
  ASSERT_TRUE(back);
  const auto& hello = std::get<H::ClientHello>(back->kind);
  ASSERT_TRUE(hello.paired_token);
  EXPECT_EQ(hello.paired_token->view(), "tok");
}

TEST(RelayTransportNotice, ReadsBothKinds) {
  const Case cases[] = {
      {R"({"type":"mobile_detached","since":1,"why":{"a":[]}})", R"({"type":"mobile_detached"})"},
      {R"(["mobile_reattached"])", R"({"type":"mobile_reattached"})"},
      {R"({"type":"mobile_reattached"}  )", R"({"type":"mobile_reattached"})"},
      {R"(["mobile_detached",1])", "!invalid length"},
      {R"({"type":"detached"})", "!unknown variant `detached`"},
      {R"({"type":"mobile_detached"} .)", "!trailing characters"},
      {R"(true)",
       "!invalid type: boolean `true`, expected internally tagged enum RelayTransportNotice"},
  };
  for (const auto& c : cases) run("notice", c);
  EXPECT_EQ(decode_relay_transport_notice(R"({"type":"mobile_detached"})"),
            RelayTransportNotice::MobileDetached);
}

TEST(RemoteToDesktop, ZeroizeEmptiesOnlyTheToken) {
  auto hello = RemoteToDesktop::deserialize(
      R"({"type":"hello","peer_id":"P","peer_label":"L","peer_pubkey_b64":"K","paired_token":"tok"})");
  ASSERT_TRUE(hello);
  hello->zeroize();
  const auto& h = std::get<RemoteToDesktop::Hello>(hello->kind);
  ASSERT_TRUE(h.paired_token);
  EXPECT_TRUE(h.paired_token->empty());
  EXPECT_EQ(h.peer_id, "P");

  const std::string bytes = R"({"type":"task_submit","content":"keep"})";
  auto task = RemoteToDesktop::deserialize(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(task);
  task->zeroize();
  EXPECT_EQ(std::get<RemoteToDesktop::TaskSubmit>(task->kind).content, "keep");
}

std::string text_of(const DesktopToRemote& m) {
  auto text = m.serialize();
  EXPECT_TRUE(text);
  return text ? std::string(text->view()) : std::string();
}

TEST(DesktopToRemote, WireForms) {
  using D = DesktopToRemote;
  D::Projection full{.revision = 9,
                     .state = "generating",
                     .stage = "s",
                     .response = "r",
                     .paused_local = true,
                     .paused_remote = false,
                     .error = "e",
                     .request_stage = "rs",
                     .reasoning_characters_received = 1,
                     .turn_reasoning_characters_received = 2,
                     .output_truncated = true,
                     .retry_attempt = 3,
                     .continuation_reason = "c",
                     .resolving_physical_action = true,
                     .task_id = "t",
                     .request_seq = 4,
                     .public_response_revision = 5};
  struct Case {
    D message;
    std::string text;
  };
  Case cases[] = {
      {{D::SasRequired{"123-456", "desk-one"}},
       R"({"type":"sas_required","sas_code":"123-456","device_slug":"desk-one"})"},
      {{D::Ready{"desk-one", "P", remote::PeerTier::ReadOnlySupervisor, std::nullopt, "dev/1"}},
       R"({"type":"ready","device_slug":"desk-one","peer_id":"P","tier":"read_only_supervisor","device_id":"dev/1"})"},
      {{D::FrameJpeg{7, 1280, 720, 1700000000000, "/9j/"}},
       R"({"type":"frame_jpeg","revision":7,"width":1280,"height":720,"captured_at_ms":1700000000000,"jpeg_b64":"/9j/"})"},
      {{D::Projection{.revision = 1, .state = "ready", .stage = "电脑端Tavren已就绪"}},
       R"({"type":"projection","revision":1,"state":"ready","stage":"电脑端Tavren已就绪","response":"","paused_local":false,"paused_remote":false,"error":""})"},
      {{full},
       R"({"type":"projection","revision":9,"state":"generating","stage":"s","response":"r","paused_local":true,"paused_remote":false,"error":"e","request_stage":"rs","reasoning_characters_received":1,"turn_reasoning_characters_received":2,"output_truncated":true,"retry_attempt":3,"continuation_reason":"c","resolving_physical_action":true,"task_id":"t","request_seq":4,"public_response_revision":5})"},
      {{D::TaskReceipt{false, "read_only_peer"}},
       R"({"type":"task_receipt","accepted":false,"reason":"read_only_peer"})"},
      {{D::Revoked{"local_emergency_stop"}},
       R"({"type":"revoked","reason":"local_emergency_stop"})"},
      {{D::Pong{18446744073709551615u}}, R"({"type":"pong","ts_ms":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.message), c.text);
    // Read back, the message is the same (a peer reading it sees what was meant).
    auto back = DesktopToRemote::deserialize(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(text_of(*back), c.text);
  }
  // Text that is not UTF-8 cannot be written.
  EXPECT_FALSE((D{D::Revoked{"\xff"}}.serialize()));
}

TEST(DesktopToRemote, ReadyWithoutTokenHasOnlyItsFourKeys) {
  const DesktopToRemote ready{
      DesktopToRemote::Ready{"desk-one", "P", remote::PeerTier::TaskDispatcher, {}, {}}};
  const auto keys = nlohmann::json::parse(text_of(ready));
  std::vector<std::string> names;
  for (const auto& [k, v] : keys.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"device_slug", "peer_id", "tier", "type"}));
}

TEST(DesktopToRemote, ZeroizeWipesOnlyTheReadyToken) {
  DesktopToRemote ready{DesktopToRemote::Ready{"desk-one", "P", remote::PeerTier::TaskDispatcher,
                                               base::SecretString::from("tok-secret"), "dev"}};
  EXPECT_EQ(
      text_of(ready),
      R"({"type":"ready","device_slug":"desk-one","peer_id":"P","tier":"task_dispatcher","paired_token":"tok-secret","device_id":"dev"})");
  ready.zeroize();
  const auto& r = std::get<DesktopToRemote::Ready>(ready.kind);
  ASSERT_TRUE(r.paired_token);
  EXPECT_TRUE(r.paired_token->empty());
  EXPECT_EQ(r.device_slug, "desk-one");
  EXPECT_EQ(r.device_id, "dev");

  DesktopToRemote receipt{DesktopToRemote::TaskReceipt{true, "accepted"}};
  receipt.zeroize();
  EXPECT_EQ(std::get<DesktopToRemote::TaskReceipt>(receipt.kind).reason, "accepted");
}

}  // namespace
}  // namespace kesu::device_link::protocol
