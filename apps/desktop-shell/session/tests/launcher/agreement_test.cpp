// The shell's strict reading against what the launcher itself composes: every error reply of
// the launcher's failure records, and every update reply of its session dispatch, must pass the
// shell's checks (a launcher text the shell refuses would reach the user as a bare failure),
// except the one update text that carries a web address.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/testing/tree.h"
#include "desktop-shell/session/account_replies.h"
#include "desktop-shell/session/update_replies.h"
#include "launcher/ipc/session_dispatch.h"
#include "launcher/session/flow_error.h"
#include "launcher/updater/update_text.h"

namespace kesu::desktop_shell::session {
namespace {

using launcher::FlowError;

nlohmann::json as_json(const launcher::Document& document) {
  return nlohmann::json::parse(std::string(launcher::write_document(document)->view()));
}

TEST(LauncherAgreement, EveryErrorReplyPasses) {
  const char* stages[] = {"configuration", "discovery", "browser",      "callback", "token",
                          "identity",      "regional",  "registration", "device",   "session",
                          "logout",        "login",     "account",      "startup",  "persistence"};
  for (auto kind :
       {FlowError::Kind::cancelled, FlowError::Kind::not_enabled, FlowError::Kind::unauthorized,
        FlowError::Kind::refused, FlowError::Kind::failed}) {
    for (const char* stage : stages) {
      for (bool network : {false, true}) {
        const FlowError error{"x", stage, kind, network};
        EXPECT_TRUE(account_reply_valid(as_json(launcher::error_reply(error))))
            << launcher::kind_name(kind) << " at " << stage;
      }
    }
  }
}

// The reason codes the launcher's update texts know, read from its source.
std::set<std::string> launcher_reason_codes() {
  std::ifstream file(kesu::testing::source_path("apps/launcher/updater/update_text.cpp"));
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  std::set<std::string> codes;
  const std::regex code("\"(update_[a-z0-9_]+)\"");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), code);
       it != std::sregex_iterator(); ++it) {
    codes.insert((*it)[1]);
  }
  return codes;
}

TEST(LauncherAgreement, EveryUpdateReplyPasses) {
  const auto reasons = launcher_reason_codes();
  ASSERT_FALSE(reasons.empty());
  const char* statuses[] = {"busy",      "ready",       "failed",    "started",
                            "current",   "blocked",     "disabled",  "checking",
                            "available", "downloading", "installing"};
  std::vector<std::optional<launcher::UpdateNoticeRecord>> notices{std::nullopt};
  for (const char* status : statuses) {
    for (const auto& reason : reasons) {
      notices.push_back(launcher::UpdateNoticeRecord{.schema = "vaxo.client-update-notice.v1",
                                                     .status = status,
                                                     .reason = reason,
                                                     .version = "0.5.0",
                                                     .update_text = "",
                                                     .checked_utc = "2026-01-01T00:00:00Z"});
    }
    notices.push_back(launcher::UpdateNoticeRecord{.schema = "vaxo.client-update-notice.v1",
                                                   .status = status,
                                                   .reason = std::nullopt,
                                                   .version = std::nullopt,
                                                   .update_text = "",
                                                   .checked_utc = "2026-01-01T00:00:00Z"});
  }
  for (const auto& notice : notices) {
    for (const char* status : statuses) {
      launcher::SessionHooks hooks;
      hooks.read_update_status = [&] { return notice; };
      hooks.installed_version = [] { return std::optional<std::string>("0.4.32"); };
      const auto reply = as_json(launcher::update_reply(hooks, status));
      // The one text with an address (the full installers' page) is never shown by the shell:
      // the page gets the fixed reply instead.
      const bool with_address =
          reply["update_text"].get<std::string>().find("://") != std::string::npos;
      if (with_address) {
        EXPECT_EQ(reply["update_reason"], "update_identity_migration_refused");
      }
      EXPECT_EQ(map_update_reply(reply).has_value(), !with_address)
          << reply.dump() << " of "
          << (notice ? notice->status + " " + notice->reason.value_or("")
                     : std::string("no notice"));
    }
  }
}

}  // namespace
}  // namespace kesu::desktop_shell::session
