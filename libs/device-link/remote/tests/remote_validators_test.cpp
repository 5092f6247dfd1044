#include "device-link/remote/remote_validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "device-link/protocol/remote_messages.h"

namespace kesu::device_link {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
const std::string kNbsp = "\xC2\xA0";           // U+00A0, White_Space
const std::string kIdeographicSpace = "\xE3\x80\x80";

TEST(RemoteTaskSubmit, PeerIdLabelAndContentRules) {
  struct Case {
    std::string peer_id, label, content;
    bool valid;
    const char* why;
  };
  const std::string id128(128, 'p');
  const Case cases[] = {
      {"p:1/a.b_c-d", "Phone", "open mail", true, "identifier characters"},
      {id128, "Phone", "x", true, "128-byte id"},
      {id128 + "p", "Phone", "x", false, "129-byte id"},
      {"", "Phone", "x", false, "empty id"},
      {"p 1", "Phone", "x", false, "space in id"},
      {"p\xc3\xa9", "Phone", "x", false, "non-ASCII id"},
      {"p", repeat(kEmoji, 64), "x", true, "64 emoji label (256 bytes)"},
      {"p", repeat(kEmoji, 64) + "a", "x", false, "65 characters"},
      {"p", repeat("a", 64), "x", true, "64 ASCII"},
      {"p", " " + repeat("a", 63) + " ", "x", false, "blanks count toward the 64"},
      {"p", "   ", "x", false, "spaces only"},
      {"p", kNbsp + kIdeographicSpace + "\xE2\x80\xA8", "x", false, "Unicode White_Space only"},
      {"p", "\xE2\x80\x8B", "x", true, "zero width space is not White_Space"},
      {"p", "", "x", false, "empty label"},
      {"p", "a\tb", "x", false, "tab"},
      {"p", "ab\x7f", "x", false, "DEL"},
      {"p", "ab\xC2\x85", "x", false, "U+0085"},
      {"p", "ab\xC2\x9F", "x", false, "U+009F"},
      {"p",
       "ab\xC2\xA0"
       "c",
       "x", true, "U+00A0 inside"},
      {"p", "ab\xff", "x", false, "not UTF-8"},
      {"p", "Phone", std::string(16384, 'x'), true, "16,384-byte content"},
      {"p", "Phone", std::string(16385, 'x'), false, "16,385-byte content"},
      {"p", "Phone", repeat(kEmoji, 4096), true, "16,384 bytes of emoji"},
      {"p", "Phone", "", false, "empty content"},
      {"p", "Phone", " \n\t" + kNbsp, false, "blank content"},
      {"p", "Phone", "a\nb\tc", true, "line breaks inside content"},
      {"p", "Phone", std::string("a\0b", 3), false, "NUL in content"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_remote_task_submit(c.peer_id, c.label, c.content), c.valid) << c.why;
}

TEST(RemoteReconnectRequest, SessionPeerAndNonceRules) {
  struct Case {
    std::string session, peer, nonce;
    bool valid;
    const char* why;
  };
  const std::string nonce16(16, 'n');
  const Case cases[] = {
      {"Sess_1-a", "peer:1", nonce16, true, "peer_id may hold ':'"},
      {"sess:1", "peer", nonce16, false, "session_id may not"},
      {"sess.1", "peer", nonce16, false, "nor '.'"},
      {std::string(128, 's'), std::string(128, 'p'), std::string(128, 'n'), true, "all at 128"},
      {std::string(129, 's'), "peer", nonce16, false, "129-byte session"},
      {"", "peer", nonce16, false, "empty session"},
      {"sess", "", nonce16, false, "empty peer"},
      {"sess", "peer", std::string(15, 'n'), false, "15-byte nonce"},
      {"sess", "peer", std::string(129, 'n'), false, "129-byte nonce"},
      {"sess", "peer", std::string(15, 'n') + ":", false, "':' in nonce"},
      {"sess", "peer", std::string(15, 'n') + "_", true, "'_' in nonce"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_remote_reconnect_request(c.session, c.peer, c.nonce), c.valid) << c.why;
}

TEST(RemoteProjectionSnapshot, TextLimits) {
  using Snapshot = protocol::RemoteProjectionSnapshot;
  using Edit = void (*)(Snapshot&);
  struct Case {
    Edit edit;
    bool valid;
    const char* why;
  };
  const Case cases[] = {
      {[](Snapshot&) {}, true, "empty texts"},
      {[](Snapshot& s) { s.response = std::string(65535, 'r') + "\n"; }, true,
       "65,536-byte response with a line feed"},
      {[](Snapshot& s) { s.response = std::string(65537, 'r'); }, false, "65,537-byte response"},
      {[](Snapshot& s) { s.response = std::string("a\0", 2); }, false, "NUL in response"},
      {[](Snapshot& s) { s.error = std::string(2048, 'e'); }, true, "2,048-byte error"},
      {[](Snapshot& s) { s.error = std::string(2049, 'e'); }, false, "2,049-byte error"},
      {[](Snapshot& s) { s.error = "a\tb\x7f"; }, true, "controls other than NUL in error"},
      {[](Snapshot& s) { s.run_state = "running\n"; }, false, "line feed in run_state"},
      {[](Snapshot& s) { s.task_id = std::string(128, 't'); }, true, "128-byte task_id"},
      {[](Snapshot& s) { s.task_id = std::string(129, 't'); }, false, "129-byte task_id"},
      {[](Snapshot& s) { s.request_stage = "a\xC2\x80"; }, false, "U+0080 in request_stage"},
      {[](Snapshot& s) { s.continuation_reason = "b\x7f"; }, false, "DEL in continuation_reason"},
      {[](Snapshot& s) { s.continuation_reason = "r\xC3\xA9sum\xC3\xA9"; }, true, "non-ASCII"},
      {[](Snapshot& s) { s.projection_epoch = s.server_seq = ~0ull; }, true, "numbers unlimited"},
  };
  for (const auto& c : cases) {
    Snapshot snapshot;
    c.edit(snapshot);
    EXPECT_EQ(snapshot.validate(), c.valid) << c.why;
  }
}

TEST(RemoteToDesktopValidate, KindsAndErrors) {
  using M = protocol::RemoteToDesktop;
  using remote::RemoteError;
  using Kind = RemoteError::Kind;
  std::vector<std::uint8_t> point(65, 0x22);
  point[0] = 0x04;
  const std::string key = base::base64::encode_url(point);
  const std::string bad_key = "AAAA";
  auto hello = [](std::string id, std::string label, std::string pubkey) {
    return M{M::Hello{std::move(id), std::move(label), std::move(pubkey), std::nullopt}};
  };
  struct Case {
    M message;
    std::optional<Kind> error;
    const char* why;
  };
  Case cases[] = {
      {hello("p:1", "Phone", key), std::nullopt, "valid hello"},
      {hello("p", "Phone", bad_key), Kind::InvalidPublicKey, "bad key"},
      {hello("", "Phone", bad_key), Kind::InvalidPayload, "empty id wins over the key"},
      {hello("p", " ", bad_key), Kind::InvalidPayload, "blank label wins over the key"},
      {hello("p", repeat(kEmoji, 65), key), Kind::InvalidPayload, "65-character label"},
      {M{M::TaskSubmit{"do it"}}, std::nullopt, "task"},
      // A bad task content is the session's to answer (with a receipt), not to drop.
      {M{M::TaskSubmit{"  "}}, std::nullopt, "blank task"},
      {M{M::TaskSubmit{std::string(16385, 'x')}}, std::nullopt, "long task"},
      {M{M::Pause{}}, std::nullopt, "pause"},
      {M{M::SetStream{true}}, std::nullopt, "set_stream"},
      {M{M::Ping{0}}, std::nullopt, "ping"},
  };
  cases[0].message = hello("p:1", "Phone", key);
  std::get<M::Hello>(cases[0].message.kind).paired_token = base::SecretString::from("");
  for (const auto& c : cases) {
    auto result = c.message.validate();
    if (!c.error) {
      EXPECT_TRUE(result) << c.why;
    } else {
      ASSERT_FALSE(result) << c.why;
      EXPECT_EQ(result.error(), RemoteError(*c.error)) << c.why;
    }
  }
}

}  // namespace
}  // namespace kesu::device_link
