// The status menu's model and commands, the outcomes relayed to the chat page, the orb's
// presentation event and the status item's tooltip, on the toolkit's stand-in: the menu counts as
// shown only as the stand-in's "menu" line, an answer only when the page was delivered it.
#include "desktop-shell/app/status_item.h"

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "desktop-shell/app/dispatch.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/startup.h"
#include "desktop-shell/web/page_intake.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Json = nlohmann::json;
using platform::status_menus::MenuItem;

TEST(QuotaText, GroupsCountsAndRoundsTensOfThousands) {
  const struct {
    std::uint64_t remaining;
    const char* text;
  } cases[] = {
      {0, "约 0 次"},
      {999, "约 999 次"},
      {12'345, "约 12,345 次"},
      {99'999, "约 99,999 次"},
      {100'000, "约 10 万次"},
      {150'000, "约 15 万次"},
      {123'456, "约 12.3 万次"},
      {122'500, "约 12.2 万次"},  // a tie goes to the even digit
      {99'999'999, "约 10000 万次"},
      {100'000'000, "无限额度"},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_text(c.remaining), c.text) << c.remaining;
}

message::MenuState menu_state(std::string_view json) {
  auto m = decode_page_message(json);
  EXPECT_TRUE(m) << json;
  return std::get<message::MenuState>(static_cast<const message::Kinds&>(*m));
}

constexpr const char* kStateMembers =
    R"({"type":"menu_state","work_mode":"auto","screen_state":"live","listening":false,)"
    R"("read_aloud":false,"reading":false,"acting":false,"paused":false})";

// The base menu state with the members given after it (",\"a\":1,..."), as the page sends it.
std::string state_with(std::string_view members) {
  Json state = Json::parse(kStateMembers);
  if (!members.empty()) {
    state.update(Json::parse("{" + std::string(members.substr(1)) + "}"));
  }
  return state.dump();
}

// The menu as one line per item: "-" a separator, "[x]" checked, "> " a submenu's children.
std::string outline(const std::vector<MenuItem>& items, const std::string& indent = "") {
  std::string out;
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::separator) {
      out += indent + "-\n";
      continue;
    }
    out += indent + (item.checked ? "[x] " : "") + item.title;
    if (item.kind == MenuItem::Kind::command) out += " #" + std::to_string(item.tag);
    if (!item.enabled) out += " (off)";
    out += "\n" + outline(item.children, indent + "> ");
  }
  return out;
}

TEST(StatusMenuModel, FollowsTheMenuStateAndTheState) {
  const auto menu = [](MenuInputs in) {
    return outline(build_menu_items(normalize_menu(status_menu_model(in))));
  };
  const struct {
    const char* what;
    MenuInputs in;
    const char* outline;
  } cases[] = {
      {"no menu state yet: nothing checked, no reading or operation items",
       {},
       "状态同步中 · 连接中 (off)\n-\n全自动 #17\n沟通后操作 #18\n-\n只出声音（不弹对话） #26\n"
       "语音收听 #19\n朗读回复 #20\n-\n打开主页面 #1\n设置 #9\n登录 #12\n-\n更多\n"
       "> 套餐与付款 #15\n> 插件 #16\n> 检查更新 #24\n-\n退出Tavren #6\n"},
      {"reading and acting, peers, an orb page, a surface and an account",
       {menu_state(state_with(R"(,"reading":true,"acting":true,"paused":true,"read_aloud":true,)"
                              R"("voice_only":true,"remaining_ai_operations":123456)")),
        2, {"总结"}, true, true, true, true},
       "全自动 · 实时 · 约 12.3 万次 (off)\n-\n远程连接中（2 台）— 断开全部远程 #25\n-\n"
       "[x] 全自动 #17\n沟通后操作 #18\n-\n[x] 只出声音（不弹对话） #26\n语音收听 #19\n"
       "[x] 朗读回复 #20\n停止朗读 #21\n-\n暂停操作电脑 #22\n-\n打开主页面 #1\n"
       "[x] 界面穿透（鼠键直通） #27\n显示 / 隐藏伙伴 #2\n设置 #9\n-\n更多\n> 套餐与付款 #15\n"
       "> 插件 #16\n> 总结 #100\n> 检查更新 #24\n> -\n> 切换账户… #13\n> 退出登录… #14\n-\n"
       "退出Tavren #6\n"},
      {"paused, after a conversation, screen held, an unknown mode's texts",
       {menu_state(state_with(R"(,"paused":true,"work_mode":"after_conversation",)"
                              R"("screen_state":"held","listening":true)")),
        0, {}, false, false, false, false},
       "沟通后操作 · 画面暂停 (off)\n-\n全自动 #17\n[x] 沟通后操作 #18\n-\n"
       "只出声音（不弹对话） #26\n[x] 语音收听 #19\n朗读回复 #20\n-\n继续操作 #23\n-\n打开主页面 #1\n"
       "设置 #9\n登录 #12\n-\n更多\n> 套餐与付款 #15\n> 插件 #16\n> 检查更新 #24\n-\n"
       "退出Tavren #6\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(menu(c.in), c.outline) << c.what;
  // Voice-only needs reading aloud too; the page's other texts fall back.
  MenuInputs odd;
  odd.menu_state = menu_state(
                     R"({"type":"menu_state","work_mode":"x","screen_state":"y","listening":false,)"
                     R"("read_aloud":false,"voice_only":true,"reading":false,"acting":false,)"
                     R"("paused":false,"remaining_ai_operations":100000000})");
  EXPECT_TRUE(menu(odd).starts_with("状态同步中 · 连接中 · 无限额度 (off)\n-\n全自动 #17\n"
                                    "沟通后操作 #18\n-\n只出声音（不弹对话） #26\n"));
}

TEST(StatusMenuModel, NormalisingDropsEmptySubmenusAndSpareSeparators) {
  using N = MenuNode;
  std::vector<N> nodes{{N::Separator{}},
                       {N::Label{"a"}},
                       {N::Separator{}},
                       {N::Separator{}},
                       {N::Submenu{"empty", {{N::Separator{}}, {N::Submenu{"inner", {}}}}}},
                       {N::Separator{}},
                       {N::Submenu{"kept", {{N::Command{"c", 3, false}}, {N::Separator{}}}}},
                       {N::Separator{}}};
  EXPECT_EQ(normalize_menu(nodes),
            (std::vector<N>{{N::Label{"a"}},
                            {N::Separator{}},
                            {N::Submenu{"kept", {{N::Command{"c", 3, false}}}}}}));
}

TEST(MenuCommandOutcome, RelaysTheCommandAndChangesTheMenuStateAsThePageWill) {
  const auto base = [](std::string_view members) {
    return menu_state(state_with(members));
  };
  const struct {
    std::int64_t tag;
    std::string_view members;  // added to the base state
    const char* actions;
    bool inspect, stop;
    std::string_view after;  // the state the page is expected to report, as members
  } cases[] = {
      {9, "", R"([{"panel":"settings","type":"focus_panel"}])", true, false, ""},
      {12, "", R"([{"action":"login","type":"account_action"}])", true, false, ""},
      {13, "", R"([{"action":"switch_account","type":"account_action"}])", true, false, ""},
      {14, "", R"([{"action":"logout","type":"account_action"}])", true, false, ""},
      {15, "", R"([{"panel":"upgrade","type":"focus_panel"}])", true, false, ""},
      {16, "", R"([{"panel":"plugins","type":"focus_panel"}])", true, false, ""},
      {17, R"(,"work_mode":"after_conversation")", R"([{"type":"work_mode_set","work_mode":"auto"}])",
       false, false, ""},
      {18, "", R"([{"type":"work_mode_set","work_mode":"after_conversation"}])", false, false,
       R"(,"work_mode":"after_conversation")"},
      {19, "", R"([{"on":true,"type":"voice_wanted_set"}])", false, false, R"(,"listening":true)"},
      {20, "", R"([{"on":true,"type":"read_aloud_set"}])", false, false, R"(,"read_aloud":true)"},
      {20, R"(,"read_aloud":true,"voice_only":true,"reading":true)",
       R"([{"on":false,"type":"read_aloud_set"},{"enabled":false,"type":"voice_only_set"}])", false,
       true, ""},
      {20, R"(,"read_aloud":true)", R"([{"on":false,"type":"read_aloud_set"}])", false, true, ""},
      {21, R"(,"reading":true)", R"([{"type":"stop_reading"}])", false, true, ""},
      {22, R"(,"acting":true)", R"([{"action":"pause","type":"computer_action"}])", false, false,
       R"(,"paused":true)"},
      {23, R"(,"paused":true)", R"([{"action":"resume","type":"computer_action"}])", false, false,
       ""},
      {24, "", R"([{"type":"menu_update_action"}])", true, false, ""},
      {26, "", R"([{"on":true,"type":"read_aloud_set"},{"enabled":true,"type":"voice_only_set"}])",
       false, false, R"(,"read_aloud":true,"voice_only":true)"},
      // Voice-only without reading aloud counts as off, so it is switched on as a whole.
      {26, R"(,"voice_only":true)",
       R"([{"on":true,"type":"read_aloud_set"},{"enabled":true,"type":"voice_only_set"}])", false,
       false, R"(,"read_aloud":true,"voice_only":true)"},
      {26, R"(,"read_aloud":true,"voice_only":true)", R"([{"enabled":false,"type":"voice_only_set"}])",
       false, false, R"(,"read_aloud":true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag) + std::string(c.members));
    auto state = base(c.members);
    const auto outcome = menu_command_outcome(c.tag, state);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Json(outcome->actions).dump(), c.actions);
    EXPECT_EQ(outcome->inspect_actions, c.inspect);
    EXPECT_EQ(outcome->stop_speech, c.stop);
    EXPECT_EQ(state, base(c.after));
  }
  for (std::int64_t tag : {1, 2, 6, 25, 27, 100, 0, -1}) {
    auto state = base("");
    EXPECT_FALSE(menu_command_outcome(tag, state)) << tag;
  }
}

// The main thread with its state installed, both pages shown on the stand-in, and a voice that
// speaks until told to stop.
class StatusItem : public ::testing::Test {
 protected:
  struct Voice {
    std::mutex mutex;
    bool busy = false;
  };
  class ScriptedVoice final : public speech::SpeechOutput {
   public:
    explicit ScriptedVoice(std::shared_ptr<Voice> v) : v_(std::move(v)) {}
    std::optional<speech::Code> speak(std::string_view) override {
      std::lock_guard lock(v_->mutex);
      v_->busy = true;
      return std::nullopt;
    }
    speech::PollResult poll() override {
      std::lock_guard lock(v_->mutex);
      return speech::PollResult{v_->busy, std::nullopt};
    }
    void stop() override {
      std::lock_guard lock(v_->mutex);
      v_->busy = false;
    }
    void set_notifier(std::shared_ptr<speech::WakeSignal>) override {}

   private:
    std::shared_ptr<Voice> v_;
  };

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("status-item-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "plugins");
    fs::create_directories(root_ / "profile");
    auto [sender, receiver] = make_ui_channel([this] {
      std::lock_guard lock(mutex_);
      ++posted_;
      condition_.notify_all();
    });
    main_->install_ui_receiver(std::move(receiver));
    AppState state;
    state.ui_sender = sender;
    state.plugins_folder = root_ / "plugins";
    state.profile_dir = root_ / "profile";
    state.window_position_path = root_ / "profile" / "window-position.json";
    auto store = web::open_web_data_store(toolkit_, "dev_1", 14);
    ASSERT_TRUE(store);
    platform::shell_windows::WindowSpec spec;
    state.chat_window = toolkit_.create_window(spec);
    spec.kind = platform::shell_windows::WindowKind::orb_panel;
    state.orb_panel = toolkit_.create_window(spec);
    state.chat_web_view = make_view(**store, "https://chat.example/?device=d", "chat ", sender);
    state.orb_web_view = make_view(**store, "https://chat.example/?device=d&mode=orb", "orb ", sender);
    state.orb_page_active = true;
    state.chat_page_ready = true;
    state.chat_show_allowed = true;
    state.voice_engine_parts = [voice = voice_] {
      return speech::engine_parts_without_assets(
          [voice]() -> std::expected<std::unique_ptr<speech::SpeechOutput>, speech::Code> {
            return std::make_unique<ScriptedVoice>(voice);
          });
    };
    main_->set_dispatch(main_thread_dispatch);
    main_->set_perform(perform_deferred);
    main_->set_direct(run_direct_operation);
    create_status_item(*main_, state, "/nonexistent/bin/kesu-desktop-shell");
    main_->install_app_state(std::move(state));
    effects_.clear();
  }
  void TearDown() override {
    shell_teardown(*main_);
    fs::remove_all(root_);
  }

  web::WebViewHandle make_view(platform::web_view::WebStore& store, const char* page,
                               std::string prefix, const UiSender& sender) {
    auto handle = web::create_web_view(store, {.transparent = false,
                                               .page_url = *base::url::Url::parse(page),
                                               .host = nullptr,
                                               .frame = {0, 0, 400, 300},
                                               .sender = sender,
                                               .toolkit = &toolkit_,
                                               .intake = {},
                                               .serve = {}});
    EXPECT_TRUE(handle);
    auto* view = toolkit_.web_store()->views().back();
    (void)view->navigate({.url = page});
    view->on_call([this, prefix](const platform::sim::Delivery& d) {
      // The chat window's surface view follows every modal change; its own tests cover it.
      if (d.argument.starts_with(R"({"surface":)")) return;
      delivered_.push_back(prefix + d.argument);
    });
    return std::move(*handle);
  }

  AppState& state() {
    // Tests run between main-loop turns, where nobody holds the state.
    auto borrowed = main_->borrow_state();
    EXPECT_TRUE(borrowed);
    return **borrowed;
  }
  void page(std::string_view text) {
    auto message = decode_page_message(text);
    ASSERT_TRUE(message) << text;
    auto borrowed = main_->borrow_state();
    ASSERT_TRUE(borrowed);
    main_thread_dispatch(*main_, **borrowed, UiEvent{ui_events::PageMessage{*message, false}});
  }
  Lines taken() { return std::exchange(delivered_, {}); }
  // What the status item, the menus and the windows' ordering did; the chat window's look
  // (appearance, frame), which its presentation sets on every show, is its own tests' matter.
  Lines effects() {
    toolkit_.run_pending();
    std::erase_if(effects_, [](const std::string& line) {
      return line.starts_with(R"({"dark":)") || line.starts_with(R"({"effect":"frame",)");
    });
    return std::exchange(effects_, {});
  }
  // Drains what the engine posted until `count` page events were delivered.
  Lines delivered(std::size_t count) {
    while (delivered_.size() < count) {
      std::unique_lock lock(mutex_);
      if (!condition_.wait_for(lock, std::chrono::seconds(20), [&] { return posted_ > 0; })) {
        break;
      }
      --posted_;
      lock.unlock();
      main_->drain_main_events();
    }
    return taken();
  }
  void write_menu_plugin(const std::string& id, int entries) {
    Json items = Json::array();
    for (int i = 1; i <= entries; ++i) {
      items.push_back({{"label", id + " " + std::to_string(i)}, {"task", id + "-" + std::to_string(i)}});
    }
    fs::create_directories(root_ / "plugins" / id);
    std::ofstream(root_ / "plugins" / id / "vaxo-plugin.json")
        << Json{{"schema", 1}, {"id", id},       {"name", id},
                {"version", "1"}, {"kind", "menu"}, {"menu", {{"items", items}}}}
               .dump();
  }

  fs::path root_;
  Lines effects_;
  platform::sim::ShellToolkit toolkit_{[this](const std::string& line) { effects_.push_back(line); }};
  std::shared_ptr<MainThread> main_ = std::make_shared<MainThread>(toolkit_);
  std::shared_ptr<Voice> voice_ = std::make_shared<Voice>();
  Lines delivered_;
  std::mutex mutex_;
  std::condition_variable condition_;
  int posted_ = 0;
};

TEST_F(StatusItem, AControlClickOrARightClickOpensTheMenuAPlainClickShowsTheChat) {
  ASSERT_TRUE(toolkit_.status_click({.secondary = false, .control = false}));
  EXPECT_EQ(effects(), (Lines{R"({"effect":"activation_policy","regular":true})",
                              R"({"effect":"order_front","id":1})"}));
  state().chat_window->order_out();
  effects_.clear();
  for (auto click : {platform::status_menus::StatusClick{.secondary = false, .control = true},
                     platform::status_menus::StatusClick{.secondary = true, .control = false}}) {
    ASSERT_TRUE(toolkit_.status_click(click));
    const Lines shown = effects();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].starts_with(R"({"effect":"menu","items":[{"checked":false,"children":[],)"
                                     R"("enabled":false,"tag":null,"title":"状态同步中 · 连接中"})"))
        << shown[0];
  }
  EXPECT_FALSE(state().chat_window->visible());
}

TEST_F(StatusItem, MenuPluginsShowTheirFirst128EntriesAndTheTagRunsItsTask) {
  // A menu plugin holds at most 12 entries: eleven of them hold 132.
  for (int i = 1; i <= 11; ++i) write_menu_plugin(fmt::format("m{:02}", i), 12);
  toolkit_.status_click({.secondary = true, .control = false});
  const Json menu = Json::parse(effects().at(0))["items"];
  const Json& more = *std::find_if(menu.begin(), menu.end(),
                                   [](const Json& i) { return i.value("title", "") == "更多"; });
  ASSERT_EQ(more["children"].size(), 2u + 128u + 1u);
  EXPECT_EQ(more["children"][2]["title"], "m01 1");
  EXPECT_EQ(more["children"][129]["title"], "m11 8");
  EXPECT_EQ(more["children"][129]["tag"], 227);
  EXPECT_EQ(state().menu_tasks.size(), 128u);

  ASSERT_TRUE(toolkit_.choose_menu_item(227));
  EXPECT_EQ(taken(), Lines{R"(chat {"task":"m11-8","type":"menu_task"})"});
  EXPECT_TRUE(state().chat_window->visible());
  // The list shrank since the menu was shown: the entry's tag does nothing.
  state().menu_tasks.resize(3);
  run_menu_command(*main_, 227);
  EXPECT_TRUE(taken().empty());
}

TEST_F(StatusItem, ACommandBeforeAnyMenuStateWaitsForTheFirstOne) {
  run_menu_command(*main_, menu_tags::kAfterConversation);
  run_menu_command(*main_, menu_tags::kAuto);  // the latest wins
  run_menu_command(*main_, menu_tags::kPause);  // not one that waits
  EXPECT_TRUE(taken().empty());
  page(state_with(R"(,"work_mode":"after_conversation")"));
  EXPECT_EQ(taken(),
            (Lines{R"(orb {"connected":false,"label":"尚未连接","state":"offline","type":"presentation","voiceOnly":false,"workMode":"after_conversation"})",
                   R"(chat {"type":"work_mode_set","work_mode":"auto"})",
                   R"(orb {"connected":false,"label":"尚未连接","state":"offline","type":"presentation","voiceOnly":false,"workMode":"auto"})"}));
  EXPECT_FALSE(state().pending_menu_command);
  EXPECT_EQ(state().menu_state->work_mode, "auto");
}

TEST_F(StatusItem, ReadAloudOffInVoiceOnlyModeInterruptsSpeechAndTheNextReplyIsSpoken) {
  page(R"({"type":"voice_engine","generation":1,"enabled":true})");
  (void)delivered(2);  // loading, ready
  page(R"({"type":"voice_reply","generation":1,"runtime_id":null,"record_id":"r1","text":"一"})");
  ASSERT_EQ(delivered(1).size(), 1u);  // speaking
  page(state_with(R"(,"read_aloud":true,"voice_only":true)"));
  (void)taken();

  run_menu_command(*main_, menu_tags::kReadAloud);
  EXPECT_EQ(taken(),
            (Lines{R"(chat {"on":false,"type":"read_aloud_set"})",
                   R"(chat {"enabled":false,"type":"voice_only_set"})",
                   R"(orb {"connected":false,"label":"尚未连接","state":"offline","type":"presentation","voiceOnly":false,"workMode":"auto"})"}));
  EXPECT_FALSE(state().voice_speaking);
  EXPECT_FALSE(state().pending_reply_record_id);
  EXPECT_FALSE(state().menu_state->read_aloud);
  EXPECT_FALSE(state().menu_state->voice_only);
  // The engine dropped the reply and is ready again: the next one is spoken.
  EXPECT_EQ(delivered(1), Lines{R"(chat {"generation":1,"reason":"","reply_record_id":null,"state":"ready","type":"voice_status"})"});
  page(R"({"type":"voice_reply","generation":1,"runtime_id":null,"record_id":"r2","text":"二"})");
  EXPECT_EQ(delivered(1), Lines{R"(chat {"generation":1,"reason":"","reply_record_id":"r2","state":"speaking","type":"voice_status"})"});
}

TEST_F(StatusItem, OutcomesFocusTheChatRelayTheirActionsAndStepAVoiceOnlyChatAside) {
  page(state_with(""));
  state().chat_page_failed = true;
  state().chat_window->order_out();
  (void)taken();
  const auto generation = state().chat_page_generation;
  // Updates: the failed chat page is reloaded and shown, the action still delivered.
  run_menu_command(*main_, menu_tags::kCheckUpdates);
  EXPECT_EQ(taken(), Lines{R"(chat {"type":"menu_update_action"})"});
  EXPECT_FALSE(state().chat_page_failed);
  EXPECT_TRUE(state().modal_active);
  EXPECT_EQ(state().chat_page_generation, generation + 1);
  EXPECT_TRUE(state().chat_window->visible());

  // Voice-only on hides the visible chat window; off shows nothing by itself.
  run_menu_command(*main_, menu_tags::kVoiceOnly);
  EXPECT_EQ(taken(),
            (Lines{R"(chat {"on":true,"type":"read_aloud_set"})",
                   R"(chat {"enabled":true,"type":"voice_only_set"})",
                   R"(orb {"connected":false,"label":"尚未连接","state":"offline","type":"presentation","voiceOnly":true,"workMode":"auto"})"}));
  EXPECT_FALSE(state().chat_window->visible());
  run_menu_command(*main_, menu_tags::kVoiceOnly);
  EXPECT_EQ(taken().size(), 2u);
  EXPECT_FALSE(state().chat_window->visible());
  // Nothing the orb shows changed: no presentation.
  run_menu_command(*main_, menu_tags::kListen);
  EXPECT_EQ(taken(), Lines{R"(chat {"on":true,"type":"voice_wanted_set"})"});
}

TEST_F(StatusItem, TheTooltipFollowsTheLabelAndIsSetOncePerChange) {
  ops::update_status_tooltip(state());
  page(R"({"type":"presentation","state":"online","label":"已连接","connected":true})");
  page(R"({"type":"presentation","state":"busy","label":"已连接","connected":true})");
  page(R"({"type":"session_reset"})");
  EXPECT_EQ(effects(), (Lines{R"({"effect":"status_tooltip","tooltip":"Tavren · 尚未连接"})",
                              R"({"effect":"status_tooltip","tooltip":"Tavren · 已连接"})",
                              R"({"effect":"status_tooltip","tooltip":"Tavren · 连接已断开"})"}));
  state().connection_status.erase("label");
  ops::update_status_tooltip(state());
  EXPECT_EQ(effects(), Lines{R"({"effect":"status_tooltip","tooltip":"Tavren · 离线"})"});
}

TEST_F(StatusItem, RebuildingBeforeAnyPresentationKeepsTheStartValues) {
  page(state_with(R"(,"read_aloud":true,"voice_only":true)"));
  (void)taken();
  rebuild_presentation_event(state());
  EXPECT_EQ(taken(), Lines{R"(orb {"connected":false,"label":"尚未连接","state":"offline","type":"presentation","voiceOnly":true,"workMode":"auto"})"});
}

TEST_F(StatusItem, AMenuAskedForWhileTheStateIsBusyWaitsForItsRelease) {
  {
    auto busy = main_->borrow_state();
    ASSERT_TRUE(busy);
    on_status_button_click(*main_, {.secondary = true, .control = false});
    run_menu_command(*main_, menu_tags::kOpenMain);
    EXPECT_EQ(main_->deferred().size(), 2u);
    EXPECT_TRUE(effects_.empty());
  }
  const Lines later = effects();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_TRUE(later[0].starts_with(R"({"effect":"menu",)"));
  EXPECT_EQ(later[2], R"({"effect":"order_front","id":1})");
}

TEST_F(StatusItem, TeardownRunsOnceSavesTheOrbAndTakesTheItemAway) {
  state().orb_panel->set_frame({101.4, -20.6, 70, 70});
  state().orb_panel->order_front();
  (void)effects();
  request_app_terminate(*main_);
  shell_teardown(*main_);
  EXPECT_EQ(effects(), (Lines{R"({"effect":"status_item_removed"})",
                              R"({"effect":"order_out","id":2})",
                              R"({"effect":"order_out","id":1})"}));
  EXPECT_FALSE(main_->has_state());
  std::ifstream saved(root_ / "profile" / "window-position.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), R"({"x":101,"y":-21})");
}

}  // namespace
}  // namespace kesu::desktop_shell
