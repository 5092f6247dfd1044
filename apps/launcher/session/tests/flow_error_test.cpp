// The outcome table: kind first, then the stage word for refused and failed, and the reply the
// shell gets.
#include "launcher/session/flow_error.h"

#include <gtest/gtest.h>

namespace kesu::launcher {
namespace {

using Kind = FlowError::Kind;

struct Row {
  Kind kind;
  std::string_view stage_in;
  std::string_view code;
  std::string_view stage_out;
};

TEST(LoginOutcomeText, KindFirstThenTheExactStageWord) {
  const Row rows[] = {
      {Kind::cancelled, "callback", "login_cancelled", "callback"},
      {Kind::cancelled, "regional", "login_cancelled", "regional"},
      {Kind::not_enabled, "registration", "account_not_enabled", "regional"},
      {Kind::unauthorized, "device", "login_required", "device"},
      {Kind::unauthorized, "nonsense", "login_required", "nonsense"},
      // Only at "callback" do refused and failed part ways.
      {Kind::refused, "callback", "callback_unavailable", "callback"},
      {Kind::failed, "callback", "login_timeout", "callback"},
      {Kind::refused, "token", "token_exchange_failed", "token"},
      {Kind::failed, "token", "token_exchange_failed", "token"},
      {Kind::failed, "login", "login_failed", "login"},
      {Kind::failed, "device", "device_revoke_failed", "device"},
      {Kind::failed, "logout", "logout_failed", "logout"},
      {Kind::failed, "browser", "browser_open_failed", "browser"},
      {Kind::failed, "account", "account_mismatch", "account"},
      {Kind::failed, "startup", "client_start_failed", "startup"},
      {Kind::failed, "identity", "identity_validation_failed", "identity"},
      {Kind::refused, "regional", "regional_authorization_failed", "regional"},
      {Kind::failed, "discovery", "identity_service_unavailable", "discovery"},
      {Kind::failed, "persistence", "session_save_failed", "persistence"},
      {Kind::failed, "registration", "device_registration_failed", "registration"},
      {Kind::failed, "configuration", "configuration_invalid", "configuration"},
      // Any other word, and a different letter case, fall back to the session row.
      {Kind::failed, "session", "session_operation_failed", "session"},
      {Kind::refused, "Regional", "session_operation_failed", "session"},
      {Kind::failed, "", "session_operation_failed", "session"},
  };
  for (const auto& row : rows) {
    const FlowError error{"whatever:detail", std::string(row.stage_in), row.kind, false};
    const OutcomeText text = login_outcome_text(error);
    EXPECT_EQ(text.code, row.code) << kind_name(row.kind) << " " << row.stage_in;
    EXPECT_EQ(text.stage, row.stage_out) << kind_name(row.kind) << " " << row.stage_in;
    EXPECT_FALSE(text.message.empty());
  }
}

TEST(ErrorReply, StatusFollowsTheOutcomeAndTheDetailStaysHome) {
  const FlowError timeout{"callback_timeout", "callback", Kind::failed, false};
  EXPECT_EQ(
      write_document(error_reply(timeout))->view(),
      R"({"error":{"code":"login_timeout","message":"等待浏览器登录已超时，请重新登录；草稿保留。","stage":"callback"},"status":"temporarily_unavailable"})");
  const FlowError refused{"http_403", "device", Kind::unauthorized, false};
  EXPECT_EQ(
      write_document(error_reply(refused))->view(),
      R"({"error":{"code":"login_required","message":"登录授权已失效，请重新登录；草稿保留。","stage":"device"},"status":"login_required"})");
  const FlowError cancelled{"cancelled", "callback", Kind::cancelled, false};
  EXPECT_EQ(error_reply(cancelled)["status"], "temporarily_unavailable");
}

TEST(FlowErrorKinds, NamesGoBothWays) {
  for (auto kind :
       {Kind::cancelled, Kind::not_enabled, Kind::unauthorized, Kind::refused, Kind::failed}) {
    EXPECT_EQ(kind_from_name(kind_name(kind)), kind);
  }
  EXPECT_EQ(kind_from_name("3"), std::nullopt);
  EXPECT_EQ(release_not_available(),
            (FlowError{"release_not_available", "regional", Kind::not_enabled, false}));
  EXPECT_EQ(missing_device_token().stage, "registration");
  EXPECT_EQ(control_json_error("EOF while parsing a value at line 1 column 0").code,
            "json:EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace kesu::launcher
