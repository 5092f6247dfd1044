// The session operations against a coordinator over a scripted backend and hooks that record
// their calls.
#include "launcher/ipc/session_dispatch.h"

#include <gtest/gtest.h>

#include "launcher/account/tests/scripted_backend.h"
#include "launcher/updater/update_text.h"

namespace kesu::launcher {
namespace {

using scripted::doc;
using scripted::kNow;
using scripted::text_of;

Document signed_in(std::string_view user = "u1") {
  Document state = doc(R"({"auth_state":"active","device_id":"dev-1","device_token":"dt",
      "email_auth":{"access_expires_at":2000000,"access_token":"a"},"family_id":"fam",
      "generation":4,"identity_subject":"sub-1","tenant_id":"t1","user_token":"app-4",
      "user_expires_at":1003600})");
  state["user_id"] = std::string(user);
  return state;
}

class Dispatch : public ::testing::Test {
 protected:
  void make(std::optional<Document> state) {
    fixture_ = scripted::make(std::move(state));
    hooks_.login_flow = [this](
                            const std::optional<EnrollmentState>& old,
                            std::string_view op) -> std::expected<EnrollmentState, SessionError> {
      calls_.push_back("login_flow:" + std::string(op) + ":" +
                       std::string(old ? find_text_member(*old, "user_id").value_or("-") : "none"));
      return login_result_;
    };
    hooks_.register_device = [this](EnrollmentState& s) -> std::expected<void, SessionError> {
      calls_.push_back("register");
      s["registration_pending"] = false;
      s["device_id"] = "dev-new";
      return {};
    };
    hooks_.revoke_device = [this](EnrollmentState&) -> std::expected<void, SessionError> {
      calls_.push_back("revoke");
      return {};
    };
    hooks_.prepare_account_switch = [this]() -> std::expected<EnrollmentState, std::string> {
      calls_.push_back("prepare_switch");
      return doc(R"({"auth_state":"login_required","device_id":"pending-x",
          "registration_pending":true,"tenant_id":"pending","user_expires_at":0,
          "user_id":"pending"})");
    };
    hooks_.check_update = [this] { return update_word_; };
    hooks_.cancel_update = [] { return std::string("failed"); };
    hooks_.read_update_status = [this] { return notice_; };
    hooks_.installed_version = [this] { return installed_; };
    hooks_.device_start_reply = [this] {
      calls_.push_back("device_start_reply");
      return doc(R"({"device":"started","reason":null})");
    };
    hooks_.device_status_reply = [] { return doc(R"({"device":"running","reason":null})"); };
    hooks_.stop_device = [this] { calls_.push_back("stop_device"); };
    hooks_.start_device_as_user = [this] { calls_.push_back("start_device"); };
    hooks_.notify_session_changed = [this](bool forget) {
      calls_.push_back(forget ? "notify:true" : "notify:false");
    };
    hooks_.set_task_running = [this](bool running) {
      calls_.push_back(running ? "task:true" : "task:false");
    };
  }

  std::string run(std::string_view operation, std::optional<bool> task_running = std::nullopt) {
    const SessionRequest request{std::string(operation), -1,
                                 operation == "authorize_device" || operation == "enroll",
                                 task_running};
    return text_of(dispatch_session_request(*fixture_.coordinator, hooks_, request));
  }

  scripted::Fixture fixture_;
  SessionHooks hooks_;
  std::vector<std::string> calls_;
  std::expected<EnrollmentState, SessionError> login_result_ = signed_in();
  std::string update_word_ = "checking";
  std::optional<UpdateNoticeRecord> notice_;
  std::optional<std::string> installed_ = "0.4.32";
};

using Calls = std::vector<std::string>;

TEST_F(Dispatch, SimpleOperations) {
  make(std::nullopt);
  struct Case {
    const char* operation;
    std::optional<bool> task_running;
    const char* reply;
    Calls calls;
  };
  const Case cases[] = {
      {"session",
       std::nullopt,
       R"({"account_saved":false,"expires_at":0,"generation":0,"status":"login_required"})",
       {"notify:false"}},
      {"cancel_login", std::nullopt, R"({"status":"temporarily_unavailable"})", {}},
      {"task_running_state", std::nullopt, R"({"status":"ready"})", {}},
      {"task_running_state", true, R"({"status":"ready"})", {"task:true"}},
      {"start_device",
       std::nullopt,
       R"({"device":"started","reason":null})",
       {"device_start_reply"}},
      {"device_status", std::nullopt, R"({"device":"running","reason":null})", {}},
      {"authorize_device",
       std::nullopt,
       R"({"account_saved":false,"expires_at":0,"generation":0,"status":"login_required"})",
       {"notify:false"}},
      {"no_such_operation", std::nullopt, R"({"error":{"code":"login_failed","message":)", {}},
  };
  for (const auto& c : cases) {
    calls_.clear();
    const std::string reply = run(c.operation, c.task_running);
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.operation << ": " << reply;
    EXPECT_EQ(calls_, c.calls) << c.operation;
  }
}

TEST_F(Dispatch, LoginOfTheSameAccountKeepsTheDevice) {
  make(signed_in());
  const std::string reply = run("login");
  EXPECT_NE(reply.find(R"("device_id":"dev-1")"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("status":"ready")"), std::string::npos) << reply;
  EXPECT_EQ(calls_, (Calls{"login_flow:login:u1", "notify:true", "start_device"}));
}

TEST_F(Dispatch, LoginOfAnotherAccountSwitchesFirst) {
  make(signed_in("u1"));
  login_result_ = signed_in("u2");
  (*login_result_)["registration_pending"] = true;
  (*login_result_)["device_id"] = "pending-y";
  const std::string reply = run("login");
  EXPECT_NE(reply.find(R"("status":"ready")"), std::string::npos) << reply;
  EXPECT_EQ(calls_, (Calls{"login_flow:login:u1", "prepare_switch", "stop_device", "revoke",
                           "notify:true"}));
  EXPECT_EQ(fixture_.backend->logged_out.size(), 1U);
  EXPECT_EQ(find_text_member(*fixture_.coordinator->snapshot_state(), "user_id"), "u2");
}

TEST_F(Dispatch, LoginFailureIsAnErrorReply) {
  make(std::nullopt);
  const SessionError cancelled{"cancelled", "callback", SessionError::Kind::cancelled};
  login_result_ = std::unexpected(cancelled);
  EXPECT_EQ(run("register"), text_of(error_reply(cancelled)));
  EXPECT_EQ(calls_, (Calls{"login_flow:register:none"}));
}

TEST_F(Dispatch, LogoutWithUnreachableControlPlane) {
  make(signed_in());
  fixture_.backend->logout_result = std::unexpected(
      SessionError{"revoke_incomplete", "logout", SessionError::Kind::unauthorized});
  const std::string reply = run("logout");
  EXPECT_EQ(reply, R"({"account_saved":true,"expires_at":0,"generation":4,)"
                   R"("remote_revocation_pending":true,"status":"logged_out"})");
  EXPECT_EQ(calls_, (Calls{"stop_device", "notify:true"}));
  const auto state = fixture_.coordinator->snapshot_state();
  EXPECT_EQ(find_member(*state, "user_token"), nullptr);
  EXPECT_EQ(find_member(*state, "email_auth"), nullptr);
  EXPECT_EQ(find_text_member(*state, "auth_state"), "logged_out");
  EXPECT_EQ(fixture_.backend->persisted.size(), 1U);
}

TEST_F(Dispatch, RevokeWhileRegistrationPendingMakesNoRequest) {
  Document pending = signed_in();
  pending["registration_pending"] = true;
  make(pending);
  (void)run("revoke_device");
  EXPECT_EQ(calls_, (Calls{"stop_device", "notify:true"}));
}

TEST_F(Dispatch, RevokeAndAuthorize) {
  make(signed_in());
  std::string reply = run("revoke_device");
  EXPECT_NE(reply.find(R"("status":"ready")"), std::string::npos) << reply;
  EXPECT_EQ(calls_, (Calls{"revoke", "stop_device", "notify:true"}));

  Document pending = signed_in();
  pending["registration_pending"] = true;
  make(pending);
  calls_.clear();
  reply = run("authorize_device");
  EXPECT_NE(reply.find(R"("device_id":"dev-new")"), std::string::npos) << reply;
  EXPECT_EQ(calls_, (Calls{"register", "notify:false", "start_device"}));
}

TEST_F(Dispatch, UpdateReplies) {
  make(std::nullopt);
  const auto notice = [](std::string status, std::optional<std::string> reason,
                         std::optional<std::string> version, std::string text) {
    return UpdateNoticeRecord{"vaxo.client-update-notice.v1",
                              std::move(status),
                              std::move(reason),
                              std::move(version),
                              std::move(text),
                              "2024-01-01T00:00:00Z"};
  };
  struct Case {
    const char* name;
    std::string word;
    std::optional<UpdateNoticeRecord> notice;
    std::string update, reason, text;
  };
  const Case cases[] = {
      {"unknown word", "whatever", std::nullopt, "failed", "update_operation_unconfirmed",
       compose_update_text("failed", "0.4.32", std::nullopt, "update_operation_unconfirmed")},
      {"matching notice", "available", notice("available", std::nullopt, "0.4.33", "offered"),
       "available", "", "offered"},
      {"matching notice, no text", "failed", notice("failed", "update_cancelled", "0.4.33", ""),
       "failed", "update_cancelled",
       compose_update_text("failed", "0.4.32", "0.4.33", "update_cancelled")},
      {"notice of the installed version", "available",
       notice("available", std::nullopt, "0.4.32", "offered"), "available", "",
       compose_update_text("available", "0.4.32", std::nullopt, std::nullopt)},
      {"other status", "checking", notice("available", std::nullopt, "0.4.33", "offered"),
       "checking", "", compose_update_text("checking", "0.4.32", std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    notice_ = c.notice;
    const Document reply = update_reply(hooks_, c.word);
    EXPECT_EQ(reply.size(), 3U);
    EXPECT_EQ(find_text_member(reply, "update"), c.update) << c.name;
    if (c.reason.empty()) {
      EXPECT_TRUE(find_member(reply, "update_reason")->is_null()) << c.name;
    } else {
      EXPECT_EQ(find_text_member(reply, "update_reason"), c.reason) << c.name;
    }
    EXPECT_EQ(find_text_member(reply, "update_text"), c.text) << c.name;
  }
  update_word_ = "nonsense";
  notice_.reset();
  EXPECT_TRUE(run("check_update")
                  .starts_with(R"({"update":"failed","update_reason":)"
                               R"("update_operation_unconfirmed","update_text":)"));
}

}  // namespace
}  // namespace kesu::launcher
