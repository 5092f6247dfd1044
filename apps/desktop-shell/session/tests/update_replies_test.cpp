// The launcher's update replies as the shell reads them, and the version the page is told.
#include "desktop-shell/session/update_replies.h"

#include <gtest/gtest.h>

namespace kesu::desktop_shell::session {
namespace {

using Json = nlohmann::json;

Json reply(Json text = "当前 0.4.32，已是最新版本。") {
  return Json{{"update", "current"}, {"update_reason", nullptr}, {"update_text", std::move(text)}};
}

TEST(UpdateReply, Shapes) {
  struct Case {
    const char* what;
    Json value;
    bool valid;
  };
  auto with = [](Json base, const char* name, Json value) {
    base[name] = std::move(value);
    return base;
  };
  const Case cases[] = {
      {"three members", reply(), true},
      {"a web link", reply("请访问 https://x.test 下载"), false},
      {"a protocol-relative link", reply("见 //x.test"), false},
      {"a drive path", reply("见 C:\\dir"), false},
      {"a backslash pair", reply("见 a\\\\b"), false},
      {"a colon and slash", reply("见 a:/b"), false},
      {"a tab", reply("a\tb"), false},
      {"U+0085", reply("a\u0085b"), false},
      {"an empty text", reply(""), false},
      {"1,025 bytes", reply(std::string(1025, 'a')), false},
      {"1,024 bytes", reply(std::string(1024, 'a')), true},
      {"an extra status", with(reply(), "status", "ready"), false},
      {"no reason",
       [] {
         Json r = reply();
         r.erase("update_reason");
         return r;
       }(),
       false},
      {"a reason", with(reply(), "update_reason", "update_blocked_by_policy"), true},
      {"a reason in capitals", with(reply(), "update_reason", "update_X"), false},
      {"a reason of 6 bytes", with(reply(), "update_reason", "update"), false},
      {"an unknown word", with(reply(), "update", "done"), false},
      {"a version", with(reply(), "update_version", "1.2.3+build_4"), true},
      {"a version with a space", with(reply(), "update_version", "1.2 3"), false},
      {"a version of 65 bytes", with(reply(), "update_version", std::string(65, '1')), false},
      {"a null version", with(reply(), "update_version", nullptr), true},
      {"a numeric version", with(reply(), "update_version", 1), false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(map_update_reply(c.value).has_value(), c.valid) << c.what;
}

TEST(UpdateReply, Mapped) {
  Json value = reply();
  value["update"] = "available";
  value["update_reason"] = "update_available_now";
  value["update_version"] = "0.5.0";
  EXPECT_EQ(*map_update_reply(value), (UpdateReply{.update_text = "当前 0.4.32，已是最新版本。",
                                                   .reason = "update_available_now",
                                                   .version = "0.5.0",
                                                   .status = "available"}));
  value["update_version"] = "";
  EXPECT_EQ(map_update_reply(value)->version, std::nullopt);
}

TEST(UpdateReply, FixedReplies) {
  EXPECT_EQ(update_reply_json(fixed_update_reply(UpdateOperation::check)),
            (Json{{"reason", "update_operation_unconfirmed"},
                  {"status", "failed"},
                  {"update_text", "当前 0.4.32；更新结果暂未确认，当前版本仍在使用。请稍后重试。"},
                  {"version", nullptr}}));
  EXPECT_EQ(fixed_update_reply(UpdateOperation::cancel).reason,
            "update_cancel_channel_unavailable");
}

TEST(UpdateReply, ResultVersion) {
  const RemoteUpdateNotice notice{.schema = std::string(kUpdateNoticeSchema),
                                  .status = "downloading",
                                  .reason = std::nullopt,
                                  .version = "0.5.0",
                                  .update_text = std::nullopt,
                                  .checked_utc = "x"};
  UpdateReply r{
      .update_text = "t", .reason = std::nullopt, .version = std::nullopt, .status = "downloading"};
  EXPECT_EQ(update_result_version(r, notice), "0.5.0");
  EXPECT_EQ(update_result_version(r, std::nullopt), std::nullopt);
  r.version = "0.6.0";
  EXPECT_EQ(update_result_version(r, notice), "0.6.0");
  r.version.reset();
  r.status = "ready";
  EXPECT_EQ(update_result_version(r, notice), std::nullopt);  // another status
  RemoteUpdateNotice current = notice;
  current.status = r.status = "current";
  EXPECT_EQ(update_result_version(r, current), std::nullopt);
}

}  // namespace
}  // namespace kesu::desktop_shell::session
