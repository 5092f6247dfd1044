// The account replies as the shell reads them: the shapes that pass and the ones that do not,
// every row of the error table and its near misses, the consent gate, and the retried session
// read against a launcher socket of the test.
#include "desktop-shell/session/account_replies.h"

#include <gtest/gtest.h>

#include <atomic>

#include "desktop-shell/session/tests/test_launcher.h"

namespace kesu::desktop_shell::session {
namespace {

using testing::reply_json;
using testing::TestLauncher;

Json ready() {
  return Json{
      {"status", "ready"}, {"token", "abcdefghijklmnop"}, {"generation", 0}, {"expires_at", -1}};
}

Json error_reply(std::string_view code, std::string_view stage, std::string_view status,
                 std::string_view message) {
  return Json{{"status", status},
              {"error", {{"code", code}, {"stage", stage}, {"message", message}}}};
}

TEST(AccountReply, Shapes) {
  struct Case {
    const char* what;
    Json reply;
    bool valid;
  };
  auto with = [](Json base, const char* name, Json value) {
    base[name] = std::move(value);
    return base;
  };
  Json no_expiry = ready();
  no_expiry.erase("expires_at");
  const Case cases[] = {
      {"a ready session", ready(), true},
      {"a fractional expiry", with(ready(), "expires_at", 1.5), false},
      {"an expiry beyond 64 signed bits", with(ready(), "expires_at", 9223372036854775808ULL),
       false},
      {"the largest expiry", with(ready(), "expires_at", 9223372036854775807LL), true},
      {"a negative generation", with(ready(), "generation", -1), false},
      {"no expiry", no_expiry, false},
      {"a token of 15 bytes", with(ready(), "token", "abcdefghijklmno"), false},
      {"a token with a line feed", with(ready(), "token", "abcdefgh\nijklmnop"), false},
      {"an extra member", with(ready(), "extra", true), false},
      {"every other member",
       with(with(with(ready(), "device_id", "Dev_1-a"), "account_saved", true),
            "remote_revocation_pending", "anything"),
       true},
      {"a device id with a full stop", with(ready(), "device_id", "dev.1"), false},
      {"a flag that is no boolean", with(ready(), "device_update_required", 1), false},
      {"logged out", Json{{"status", "logged_out"}}, true},
      {"an unknown status", Json{{"status", "ok"}}, false},
      {"no status", Json::object(), false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(account_reply_valid(c.reply), c.valid) << c.what;
}

TEST(AccountReply, EveryErrorRowAndItsNearMisses) {
  for (const auto& row : account_error_table()) {
    const std::string stage(row.stage.empty() ? "session" : row.stage);
    const Json good = error_reply(row.code, stage, row.status, row.message);
    EXPECT_TRUE(account_reply_valid(good)) << row.code;

    std::string changed(row.message);
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    EXPECT_FALSE(account_reply_valid(error_reply(row.code, stage, row.status, changed)))
        << row.code;
    Json fourth = good;
    fourth["error"]["detail"] = "x";
    EXPECT_FALSE(account_reply_valid(fourth)) << row.code;
    Json with_token = good;
    with_token["token"] = "abcdefghijklmnop";
    EXPECT_FALSE(account_reply_valid(with_token)) << row.code;
    const std::string other_status =
        row.status == "login_required" ? "temporarily_unavailable" : "login_required";
    EXPECT_FALSE(account_reply_valid(error_reply(row.code, stage, other_status, row.message)))
        << row.code;
    EXPECT_FALSE(account_reply_valid(error_reply(row.code, "nowhere", row.status, row.message)))
        << row.code;
    if (row.stage.empty()) {
      EXPECT_TRUE(account_reply_valid(error_reply(row.code, "discovery", row.status, row.message)));
    } else {
      const char* other = row.stage == "login" ? "logout" : "login";
      EXPECT_FALSE(account_reply_valid(error_reply(row.code, other, row.status, row.message)))
          << row.code;
    }
  }
  EXPECT_FALSE(account_reply_valid(
      error_reply("unknown_failure", "login", "temporarily_unavailable", "登录未完成。")));
}

TEST(AccountReply, Identifiers) {
  std::string longest;
  for (int i = 0; i < 128; ++i) longest += "aZ9_-"[i % 5];
  EXPECT_FALSE(identifier_invalid(longest));
  EXPECT_TRUE(identifier_invalid(longest + "a"));
  EXPECT_TRUE(identifier_invalid(""));
  EXPECT_TRUE(identifier_invalid("a.b"));
}

TEST(AccountReply, SubscriptionStatus) {
  EXPECT_EQ(subscription_reply_status(Json{{"status", "ready"}}), SubscriptionStatus::ready);
  EXPECT_EQ(subscription_reply_status(Json{{"status", "refused"}}), SubscriptionStatus::other);
  EXPECT_EQ(subscription_reply_status(Json{{"status", 1}}), SubscriptionStatus::invalid);
  EXPECT_EQ(subscription_reply_status(Json::object()), SubscriptionStatus::invalid);
  EXPECT_EQ(subscription_reply_status(Json("ready")), SubscriptionStatus::invalid);
}

TEST(AccountOperation, TheConsentGateSendsNothing) {
  std::atomic<int> connects = 0;
  SessionClient counting{.connect = [&]() -> std::expected<base::UniqueFd, std::string> {
                           ++connects;
                           return std::unexpected(std::string("session_owner_unavailable"));
                         },
                         .nonce = nullptr};
  const Json unavailable = Json{{"status", "temporarily_unavailable"}};
  EXPECT_EQ(account_operation(counting, "enroll", 1, false), unavailable);
  EXPECT_EQ(account_operation(counting, "login", 1, true), unavailable);
  EXPECT_EQ(account_operation(counting, "check_update", 1, false), unavailable);
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(account_operation(counting, "authorize_device", 1, true), unavailable);
  EXPECT_EQ(connects, 1);
}

TEST(AccountOperation, RequestsAsSentAndRepliesAsChecked) {
  TestLauncher launcher([](int fd, const Json& request) {
    if (request["operation"] == "login") reply_json(fd, ready());
    if (request["operation"] == "logout") reply_json(fd, Json{{"status", "ready"}});
  });
  EXPECT_EQ(account_operation(launcher.client(), "login", 7, false), ready());
  // A ready status without its token is no reply the page may see.
  EXPECT_EQ(account_request(launcher.client(), "logout", 0, false).error(),
            "invalid_session_reply");
  EXPECT_EQ(launcher.requests().front(),
            R"({"consent":false,"generation":7,"nonce":"N","operation":"login"})");
}

TEST(AccountOperation, ARefusedSessionReadIsAskedThreeTimesMore) {
  std::atomic<int> asked = 0;
  TestLauncher launcher([&](int fd, const Json&) {
    ++asked;
    reply_json(fd, Json{{"status", "refused"}, {"device_id", "d" + std::to_string(asked.load())}});
  });
  std::vector<int> slept;
  const Json reply = account_operation(
      launcher.client(), "session", 0, false,
      [&](std::chrono::milliseconds d) { slept.push_back(static_cast<int>(d.count())); });
  EXPECT_EQ(slept, (std::vector<int>{100, 200, 400}));
  EXPECT_EQ(reply["device_id"], "d4");  // the fourth reply

  // With the real sleep, at least the three delays pass.
  const auto start = std::chrono::steady_clock::now();
  (void)account_operation(launcher.client(), "session", 0, false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST(AccountOperation, AFailedRetryIsUnavailable) {
  std::atomic<int> asked = 0;
  TestLauncher launcher([&](int fd, const Json&) {
    if (++asked == 1) reply_json(fd, Json{{"status", "refused"}});
  });
  EXPECT_EQ(
      account_operation(launcher.client(), "session", 0, false, [](std::chrono::milliseconds) {}),
      (Json{{"status", "temporarily_unavailable"}}));
}

}  // namespace
}  // namespace kesu::desktop_shell::session
