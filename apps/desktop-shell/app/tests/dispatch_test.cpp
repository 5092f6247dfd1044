// The main thread's dispatch on the toolkit's stand-in: both pages are real web views of the
// stand-in showing their pages, so an answer counts only when it was delivered.
#include "desktop-shell/app/dispatch.h"

#include <gtest/gtest.h>

#include "desktop-shell/app/startup.h"
#include "desktop-shell/web/page_intake.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::desktop_shell {
namespace {

constexpr const char* kChatPage = "https://chat.example/?device=d";
constexpr const char* kOrbPage = "https://chat.example/?device=d&mode=orb";

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [sender, receiver] = make_ui_channel([] {});
    receiver_.emplace(std::move(receiver));
    state_.ui_sender = sender;
    auto store = web::open_web_data_store(toolkit_, "dev_1", 14);
    ASSERT_TRUE(store);
    state_.chat_web_view = make_view(**store, kChatPage, /*orb=*/false);
    state_.orb_web_view = make_view(**store, kOrbPage, /*orb=*/true);
    state_.orb_page_active = true;
  }

  web::WebViewHandle make_view(platform::web_view::WebStore& store, const char* page, bool orb) {
    auto handle = web::create_web_view(store, {.transparent = orb,
                                               .page_url = *base::url::Url::parse(page),
                                               .host = nullptr,
                                               .frame = {0, 0, 400, 300},
                                               .sender = *state_.ui_sender,
                                               .toolkit = &toolkit_,
                                               .intake = {},
                                               .serve = {}});
    EXPECT_TRUE(handle);
    auto* view = toolkit_.web_store()->views().back();
    (void)view->navigate({.url = page});
    view->on_call([this, orb](const platform::sim::Delivery& delivery) {
      delivered_.push_back(std::string(orb ? "orb " : "chat ") + delivery.argument);
    });
    return std::move(*handle);
  }

  // A decoded message straight to the dispatch (the intake's own page rules aside).
  void page(std::string_view text, bool from_orb = false) {
    auto message = decode_page_message(text);
    ASSERT_TRUE(message) << text;
    main_thread_dispatch(*main_, state_, UiEvent{ui_events::PageMessage{*message, from_orb}});
  }
  void native(UiEvent event) { main_thread_dispatch(*main_, state_, std::move(event)); }
  std::vector<std::string> taken() { return std::exchange(delivered_, {}); }

  platform::sim::ShellToolkit toolkit_{[](const std::string&) {}};
  std::shared_ptr<MainThread> main_ = std::make_shared<MainThread>(toolkit_);
  std::optional<UiReceiver> receiver_;
  AppState state_;
  std::vector<std::string> delivered_;
};

using Lines = std::vector<std::string>;
using Json = nlohmann::json;

TEST_F(Dispatch, ChatReadyHandsTheTokenOnceAndRestoresThePage) {
  state_.app_token = base::SecretString::from("T");
  page(R"({"type":"ready"})");
  EXPECT_EQ(
      taken(),
      (Lines{
          R"(chat {"surface":{"builtin":false,"id":null,"name":null,"overridden":false,"runtime":{"click_through_active":false,"click_through_suspended":false,"hotkey":"Ctrl+Shift+G","modal_open":false},"spec":null},"type":"surface"})",
          R"(chat {"type":"stop_reading"})",
          R"(chat {"reason":"draft_unavailable","saved":false,"type":"draft_status"})",
          R"(chat {"first_enrollment":false,"installed_version":"0.4.32","protocol":17,"session_owner":false,"token":"T","type":"bootstrap"})",
          R"(chat {"theme":null,"type":"theme"})"}));
  EXPECT_TRUE(state_.chat_page_ready);
  EXPECT_EQ(state_.session_generation, 1u);

  state_.device_status = AppState::DeviceStatusText{"running", std::nullopt};
  page(R"({"type":"ready"})");
  EXPECT_EQ(
      taken(),
      (Lines{
          R"(chat {"surface":{"builtin":false,"id":null,"name":null,"overridden":false,"runtime":{"click_through_active":false,"click_through_suspended":false,"hotkey":"Ctrl+Shift+G","modal_open":false},"spec":null},"type":"surface"})",
          R"(chat {"type":"stop_reading"})",
          R"(chat {"reason":"draft_unavailable","saved":false,"type":"draft_status"})",
          R"(chat {"first_enrollment":false,"installed_version":"0.4.32","protocol":17,"session_owner":false,"token":null,"type":"bootstrap"})",
          R"(chat {"reason":null,"status":"running","type":"device_status_notice"})",
          R"(chat {"theme":null,"type":"theme"})"}));
  EXPECT_EQ(state_.session_generation, 2u);
}

TEST_F(Dispatch, EachKindOnlyFromItsPages) {
  const struct {
    const char* text;
    bool from_orb;
    bool trusted_companion;
    Lines delivered;
  } cases[] = {
      {R"({"type":"pause_operation"})",
       true,
       false,
       {R"(chat {"action":"pause","type":"computer_action"})"}},
      {R"({"type":"pause_operation"})",
       false,
       false,
       {R"(chat {"action":"pause","type":"computer_action"})"}},
      {R"({"type":"resume_operation"})",
       false,
       false,
       {R"(chat {"action":"resume","type":"computer_action"})"}},
      // A companion from anywhere the user installed must not resume the assistant.
      {R"({"type":"resume_operation"})", true, false, {}},
      {R"({"type":"resume_operation"})",
       true,
       true,
       {R"(chat {"action":"resume","type":"computer_action"})"}},
      {R"({"type":"update_request"})", true, false, {}},
      {R"({"type":"voice_wanted","generation":0,"on":true})", false, false, {}},
      {R"({"type":"voice_wanted","generation":0,"on":true})", true, false, {}},
      {R"({"type":"work_mode_state","work_mode":"auto"})", false, false, {}},
      {R"({"type":"work_mode_state","work_mode":"auto"})", true, false, {}},
      {R"({"type":"chat_resize","edge":"left"})", false, false, {}},
      {R"({"type":"chat_resize","edge":"left"})", true, false, {}},
      {R"({"type":"drag"})", false, false, {}},
  };
  for (const auto& c : cases) {
    state_.trusted_companion_shown = c.trusted_companion;
    page(c.text, c.from_orb);
    EXPECT_EQ(taken(), c.delivered) << c.text << (c.from_orb ? " from the orb" : " from the chat");
  }
  // The chat page's drag posted no drag loop.
  EXPECT_EQ(toolkit_.pending(), 0u);
}

TEST_F(Dispatch, LauncherOperationsWithoutASessionAnswerAtOnce) {
  page(R"({"type":"update_request"})");
  page(R"({"type":"update_cancel"})");
  page(R"({"type":"start_device_request"})");
  page(
      R"({"type":"auth_request","operation":"login","request_id":4,"generation":0,"consent":true})");
  page(
      R"({"type":"auth_request","operation":"cancel_login","request_id":5,"generation":0,"consent":false})");
  EXPECT_EQ(
      taken(),
      (Lines{
          R"(chat {"reason":"update_operation_unconfirmed","status":"failed","type":"update_result","update_text":"当前 0.4.32；更新结果暂未确认，当前版本仍在使用。请稍后重试。","version":null})",
          R"(chat {"reason":"update_cancel_channel_unavailable","status":"failed","type":"update_result","update_text":"当前 0.4.32；取消更新的通道暂不可用，本次未启动安装。请稍后重试。","version":null})",
          R"(chat {"status":"unavailable","type":"device_start_result"})",
          R"(chat {"type":"stop_reading"})",
          R"(chat {"request_id":4,"session":{"status":"temporarily_unavailable"},"type":"auth_result"})",
          R"(chat {"request_id":5,"session":{"status":"temporarily_unavailable"},"type":"auth_result"})"}));
  state_.update_busy = true;
  page(R"({"type":"update_request"})");
  EXPECT_EQ(taken(), (Lines{R"(chat {"status":"busy","type":"update_result"})"}));
}

TEST_F(Dispatch, VoiceReplyChecks) {
  state_.voice_generation = 3;
  const struct {
    const char* text;
    const char* engine_state;
    Lines delivered;
  } cases[] = {
      {R"({"type":"voice_reply","generation":2,"runtime_id":null,"record_id":"r1","text":"hi"})",
       "ready",
       {R"(chat {"generation":2,"reason":"voice_reply_stale","reply_record_id":"r1","state":"ready","type":"voice_status"})"}},
      {R"({"type":"voice_reply","generation":3,"runtime_id":null,"record_id":"r1","text":"hi"})",
       "speaking",
       {R"(chat {"generation":3,"reason":"voice_busy","reply_record_id":"r1","state":"ready","type":"voice_status"})"}},
      // Taken: remembered and pending, nothing said to the page.
      {R"({"type":"voice_reply","generation":3,"runtime_id":null,"record_id":"r1","text":"hi"})",
       "ready",
       {}},
      {R"({"type":"voice_reply","generation":3,"runtime_id":null,"record_id":"r1","text":"hi"})",
       "ready",
       {R"(chat {"generation":3,"reason":"voice_reply_duplicate","reply_record_id":"r1","state":"ready","type":"voice_status"})"}},
  };
  for (const auto& c : cases) {
    state_.voice_state_text = c.engine_state;
    page(c.text);
    EXPECT_EQ(taken(), c.delivered) << c.text << " while " << c.engine_state;
  }
  EXPECT_EQ(state_.pending_reply_record_id, "r1");
}

TEST_F(Dispatch, VoiceSessionMovesOnlyForwardAndTheEngineTakesAnEqualGeneration) {
  page(R"({"type":"voice_session","generation":2,"enabled":true,"runtime_id":null})");
  page(R"({"type":"voice_session","generation":2,"enabled":false,"runtime_id":null})");
  EXPECT_EQ(
      taken(),
      (Lines{R"(chat {"generation":2,"reason":"","state":"starting","type":"voice_status"})"}));
  EXPECT_TRUE(state_.voice_listen_wanted);
  page(R"({"type":"voice_engine","generation":2,"enabled":false})");
  EXPECT_TRUE(state_.voice_engine_wanted);
  page(R"({"type":"voice_engine","generation":1,"enabled":true})");
  EXPECT_EQ(state_.voice_generation, 2u);
}

TEST_F(Dispatch, ResultsOfAnOlderGenerationAreDropped) {
  state_.session_generation = 5;
  state_.plugins_generation = 2;
  using namespace ui_events;
  const Json reply = {{"status", "current"}, {"update_text", "当前 0.4.32"}};
  const struct {
    UiEvent event;
    Lines delivered;
  } cases[] = {
      {UpdateRequestReply{reply, 4}, {}},
      {UpdateRequestReply{reply, 5},
       {R"(chat {"reason":null,"status":"current","type":"update_result","update_text":"当前 0.4.32","version":null})"}},
      {UpdateCancelReply{reply, 4}, {}},
      {DeviceStartReply{"started", 4}, {}},
      {DeviceStartReply{"started", 5},
       {R"(chat {"status":"started","type":"device_start_result"})"}},
      {AccountReply{Json{{"status", "ready"}}, 4, 7}, {}},
      {AccountReply{Json{{"status", "ready"}}, 5, 7},
       {R"(chat {"request_id":7,"session":{"status":"ready"},"type":"auth_result"})"}},
      {PluginsViewReady{Json{{"type", "plugins"}}, 1}, {}},
      {PluginsViewReady{Json{{"type", "plugins"}}, 2}, {R"(chat {"type":"plugins"})"}},
  };
  for (const auto& c : cases) {
    state_.update_busy = true;
    const auto tag = ui_event_tag(c.event);
    native(c.event);
    EXPECT_EQ(taken(), c.delivered) << "tag " << int(tag);
    // Only the update answer, stale or not, ends the outstanding update.
    EXPECT_EQ(state_.update_busy, tag != 75) << "tag " << int(tag);
  }
  EXPECT_TRUE(state_.account_ready);
}

TEST_F(Dispatch, TimersOfAnOlderLoadDoNothing) {
  state_.chat_page_generation = 3;
  state_.watchdog_counter = 6;
  state_.pending_chat_show = PendingShow::show;
  native(ui_events::InitialShowTimer{2});
  native(ui_events::ChatLoadWatchdog{5});
  EXPECT_FALSE(state_.chat_show_allowed);
  EXPECT_EQ(state_.pending_chat_show, PendingShow::show);
  EXPECT_FALSE(state_.chat_page_failed);

  // The show delay's own timer armed the watchdog that counts now.
  EXPECT_EQ(state_.watchdog_counter, 7u);
  native(ui_events::ChatLoadWatchdog{6});
  EXPECT_FALSE(state_.chat_page_failed);
  native(ui_events::ChatLoadWatchdog{7});
  EXPECT_TRUE(state_.chat_page_failed);
  EXPECT_TRUE(state_.chat_show_allowed);
  EXPECT_EQ(state_.pending_chat_show, PendingShow::none);

  // A ready page ignores its watchdog even with the current counter.
  state_.chat_page_failed = false;
  state_.chat_show_allowed = false;
  state_.watchdog_counter = 1;
  state_.chat_page_ready = true;
  native(ui_events::ChatLoadWatchdog{1});
  EXPECT_FALSE(state_.chat_page_failed);

  state_.chat_page_generation = 3;
  native(ui_events::InitialShowTimer{3});
  EXPECT_TRUE(state_.chat_show_allowed);
}

TEST_F(Dispatch, AFailedOrbPageWhileInactiveOnlyChangesTheStatus) {
  state_.orb_page_active = false;
  native(ui_events::PageFailed{/*from_orb=*/true});
  EXPECT_EQ(taken(), Lines{R"(chat {"type":"stop_reading"})"});  // the voice pauses
  EXPECT_FALSE(state_.orb_page_failed);
  EXPECT_EQ(state_.connection_status["label"], "区域界面暂时不可用，请从菜单栏重新打开。");

  state_.orb_page_active = true;
  native(ui_events::PageFailed{/*from_orb=*/true});
  EXPECT_TRUE(state_.orb_page_failed);
  EXPECT_EQ(
      taken(),
      (Lines{
          R"(chat {"type":"stop_reading"})",
          R"(orb {"connected":false,"label":"区域界面暂时不可用，请从菜单栏重新打开。","state":"offline","type":"presentation","voiceOnly":false,"workMode":null})"}));
}

TEST_F(Dispatch, DraftUpdateWithoutAStoreSaysSo) {
  page(R"({"type":"draft_update","text":"x","revision":9})");
  EXPECT_EQ(
      taken(),
      (Lines{
          R"(chat {"reason":"draft_unavailable","revision":9,"saved":false,"type":"draft_status"})"}));
}

// A show of the chat deferred while the state was busy (a click on the orb or the status item
// inside another operation's nested loop) is the same show-and-focus as a direct one: a chat page
// that failed to load is loaded again first, with a fresh reload count.
TEST_F(Dispatch, DeferredShowChatLoadsAFailedPageAgain) {
  auto* chat = toolkit_.web_store()->views().front();
  const auto loads = chat->loads().size();
  state_.chat_page_failed = true;
  state_.reload_attempts = 3;
  perform_deferred(*main_, state_, DeferredUiOp{DeferredUiOp::Kind::show_chat});
  EXPECT_FALSE(state_.chat_page_failed);
  EXPECT_EQ(state_.reload_attempts, 0u);
  EXPECT_TRUE(state_.chat_show_allowed);
  EXPECT_EQ(chat->loads().size(), loads + 1);
}

}  // namespace
}  // namespace kesu::desktop_shell
