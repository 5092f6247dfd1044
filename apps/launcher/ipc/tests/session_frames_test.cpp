// The session socket's request checks, its frames and the event push.
#include "launcher/ipc/session_frames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kesu::launcher {
namespace {

constexpr std::string_view kNonce = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODk=";

std::string request(std::string_view members) {
  return std::string(R"({"nonce":")") + std::string(kNonce) + "\"," + std::string(members) + "}";
}

TEST(SessionRequest, Checks) {
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  };
  const std::string short_nonce(kNonce.substr(0, kNonce.size() - 1));
  std::string last_differs(kNonce);
  last_differs.back() = 'A';
  const Case cases[] = {
      {"session", request(R"("operation":"session","generation":0,"consent":false)"), true},
      {"negative generation", request(R"("operation":"renew","generation":-1,"consent":false)"),
       true},
      {"largest generation",
       request(R"("operation":"renew","generation":9223372036854775807,"consent":false)"), true},
      {"enroll with consent", request(R"("operation":"enroll","generation":0,"consent":true)"),
       true},
      {"authorize with consent",
       request(R"("consent":true,"generation":0,"operation":"authorize_device")"), true},
      {"task state",
       request(R"("operation":"task_running_state","generation":0,)"
               R"("consent":false,"task_running":true)"),
       true},
      {"enroll without consent", request(R"("operation":"enroll","generation":0,"consent":false)"),
       false},
      {"login with consent", request(R"("operation":"login","generation":0,"consent":true)"),
       false},
      {"consent not boolean", request(R"("operation":"login","generation":0,"consent":0)"), false},
      {"generation 1.0", request(R"("operation":"login","generation":1.0,"consent":false)"), false},
      {"generation 1e3", request(R"("operation":"login","generation":1e3,"consent":false)"), false},
      {"generation too large",
       request(R"("operation":"login","generation":9223372036854775808,"consent":false)"), false},
      {"generation text", request(R"("operation":"login","generation":"0","consent":false)"),
       false},
      {"unknown operation", request(R"("operation":"Login","generation":0,"consent":false)"),
       false},
      {"fifth member", request(R"("operation":"login","generation":0,"consent":false,"extra":1)"),
       false},
      {"task flag elsewhere",
       request(R"("operation":"login","generation":0,"consent":false,"task_running":true)"), false},
      {"task state without flag",
       request(R"("operation":"task_running_state","generation":0,"consent":false)"), false},
      {"task state with another fifth",
       request(R"("operation":"task_running_state",)"
               R"("generation":0,"consent":false,"x":true)"),
       false},
      {"task flag not boolean",
       request(R"("operation":"task_running_state","generation":0,)"
               R"("consent":false,"task_running":1)"),
       false},
      {"missing generation", request(R"("operation":"login","consent":false,"x":1)"), false},
      {"two nonces", request(R"("nonce":"x","operation":"login","generation":0,"consent":false)"),
       false},
      {"two nonces, both right",
       request(std::string(R"("nonce":")") + std::string(kNonce) +
               R"(","operation":"login","generation":0,"consent":false)"),
       false},
      {"nonce one shorter",
       R"({"nonce":")" + short_nonce + R"(","operation":"login","generation":0,"consent":false})",
       false},
      {"nonce last differs",
       R"({"nonce":")" + last_differs + R"(","operation":"login","generation":0,"consent":false})",
       false},
      {"not an object", "[1,2,3,4]", false},
      {"empty object", "{}", false},
      {"invalid json", "{\"nonce\":", false},
      {"trailing bytes", request(R"("operation":"login","generation":0,"consent":false)") + "x",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_session_request(c.body, kNonce).has_value(), c.accepted) << c.name;
  }
  const auto checked = check_session_request(
      request(R"("operation":"task_running_state","generation":-7,"consent":false,)"
              R"("task_running":false)"),
      kNonce);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->operation, "task_running_state");
  EXPECT_EQ(checked->generation, -7);
  EXPECT_EQ(checked->task_running, false);
}

TEST(SessionFrames, Encoding) {
  const auto reply = parse_document(
      R"({"status":"login_required","generation":0,"expires_at":0,"account_saved":false})");
  const auto frame = encode_session_frame(*reply);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->view(), std::string("\x4f\x00\x00\x00", 4) +
                               R"({"account_saved":false,"expires_at":0,"generation":0,)"
                               R"("status":"login_required"})");
  Document big = Document::object();
  big["a"] = std::string(kSessionReplyLimit - 8, 'x');  // {"a":"..."} is exactly the limit
  const auto at_limit = encode_session_frame(big);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kSessionReplyLimit + 4);
  EXPECT_EQ(at_limit->view().substr(0, 4), std::string("\x00\x80\x00\x00", 4));
  big["a"] = std::string(kSessionReplyLimit - 7, 'x');
  EXPECT_EQ(encode_session_frame(big).error(), "reply_too_large");
  Document bad = Document::object();
  bad["a"] = std::string("\xff");
  EXPECT_EQ(encode_session_frame(bad).error(), "encode_failed");
}

TEST(SessionSubscribers, BroadcastDropsClosedConnections) {
  int kept[2], closed[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, kept), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, closed), 0);
  base::UniqueFd kept_client(kept[1]), closed_client(closed[1]);
  SessionSubscribers subscribers;
  EXPECT_FALSE(subscribers.broadcast("device_status"));
  subscribers.register_subscriber(base::UniqueFd(kept[0]));
  subscribers.register_subscriber(base::UniqueFd(closed[0]));
  closed_client.close();
  EXPECT_TRUE(subscribers.broadcast("graceful_quit"));
  EXPECT_EQ(subscribers.size(), 1U);
  char buffer[64];
  const ssize_t n = ::recv(kept_client.get(), buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string_view(buffer, static_cast<std::size_t>(n)),
            std::string("\x19\x00\x00\x00", 4) + R"({"event":"graceful_quit"})");
  kept_client.close();
  EXPECT_FALSE(subscribers.broadcast("show_chat"));
  EXPECT_EQ(subscribers.size(), 0U);
}

}  // namespace
}  // namespace kesu::launcher
