// The page events as the pages receive them: member names in ascending byte order and texts in
// UTF-8 as they are. Each expected text is what Python's
// json.dumps(sort_keys=True, separators=(",",":"), ensure_ascii=False) wrote for the same object.
#include <gtest/gtest.h>

#include "desktop-shell/app/page_events.h"

namespace kesu::desktop_shell {
namespace {

namespace pe = page_events;

TEST(PageEvents, DeliveredTextsMatchTheSortedCompactWriter) {
  RemoteUpdateNotice notice{.schema = "1",
                            .status = "available",
                            .reason = std::nullopt,
                            .version = "0.5.0",
                            .update_text = std::nullopt,
                            .checked_utc = "2026-01-01T00:00:00Z"};
  const struct {
    nlohmann::json event;
    const char* text;
  } cases[] = {
      {pe::bootstrap("T", false, false),
       R"({"first_enrollment":false,"installed_version":"0.4.32","protocol":17,"session_owner":false,"token":"T","type":"bootstrap"})"},
      {pe::bootstrap(std::nullopt, true, true),
       R"({"first_enrollment":true,"installed_version":"0.4.32","protocol":17,"session_owner":true,"token":null,"type":"bootstrap"})"},
      {pe::draft_status(false),
       R"({"reason":"draft_unavailable","saved":false,"type":"draft_status"})"},
      {pe::draft_status(true, 7),
       R"({"reason":"","revision":7,"saved":true,"type":"draft_status"})"},
      {pe::update_result("failed", "update_operation_unconfirmed", std::nullopt,
                         pe::kUpdateUnconfirmedText),
       R"({"reason":"update_operation_unconfirmed","status":"failed","type":"update_result","update_text":"当前 0.4.32；更新结果暂未确认，当前版本仍在使用。请稍后重试。","version":null})"},
      {pe::update_result("failed", "update_cancel_channel_unavailable", std::nullopt,
                         pe::kUpdateCancelUnavailableText),
       R"({"reason":"update_cancel_channel_unavailable","status":"failed","type":"update_result","update_text":"当前 0.4.32；取消更新的通道暂不可用，本次未启动安装。请稍后重试。","version":null})"},
      {pe::update_busy(), R"({"status":"busy","type":"update_result"})"},
      {pe::device_start_result("unavailable"),
       R"({"status":"unavailable","type":"device_start_result"})"},
      {pe::voice_status(3, "ready", "voice_reply_stale", std::string("r1")),
       R"({"generation":3,"reason":"voice_reply_stale","reply_record_id":"r1","state":"ready","type":"voice_status"})"},
      {pe::voice_status(4, "starting", ""),
       R"({"generation":4,"reason":"","state":"starting","type":"voice_status"})"},
      {pe::computer_action("pause"), R"({"action":"pause","type":"computer_action"})"},
      {pe::presentation("offline", pe::kPageFailedLabel, false, true, std::string("auto")),
       R"({"connected":false,"label":"区域界面暂时不可用，请从菜单栏重新打开。","state":"offline","type":"presentation","voiceOnly":true,"workMode":"auto"})"},
      {pe::initial_presentation(),
       R"({"connected":false,"label":"尚未连接","state":"offline","type":"presentation","voiceOnly":false,"workMode":null})"},
      {pe::update_notice(notice),
       R"({"reason":null,"status":"available","type":"update_notice","update_text":null,"version":"0.5.0"})"},
      {pe::auth_unavailable(9),
       R"({"request_id":9,"session":{"status":"temporarily_unavailable"},"type":"auth_result"})"},
      {pe::voice_final(2, std::nullopt, 5, "你好 \"x\"\n"),
       R"({"generation":2,"runtime_id":null,"text":"你好 \"x\"\n","type":"voice_final","utterance":5})"},
      {pe::plugin_profile_export({{"schema", 1}, {"entries", nlohmann::json::array()}},
                                 "{\n  \"schema\": 1\n}"),
       R"({"json":"{\n  \"schema\": 1\n}","profile":{"entries":[],"schema":1},"type":"plugin_profile_export"})"},
      {pe::hotkeys_saved(3, false),
       R"({"agent_running":false,"ok":true,"revision":3,"type":"hotkeys_saved"})"},
      {pe::stop_reading(), R"({"type":"stop_reading"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.dump(), c.text);
}

}  // namespace
}  // namespace kesu::desktop_shell
