// The chat page's plugin and remote-control messages through the main thread's dispatch, on the
// toolkit's stand-in: answers count only when delivered to the chat view, the dialogs and open
// panels are the stand-in's (answers scripted), the store's files are real, and background views
// come back through the UI channel as the workers post them.
#include "desktop-shell/app/plugin_messages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/app/dispatch.h"
#include "desktop-shell/plugins/remote_files.h"
#include "desktop-shell/plugins/tests/manifests.h"
#include "desktop-shell/web/page_intake.h"
#include "platform/linux/file_keychain.h"
#include "platform/sim/global_hotkeys.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace remote = device_link::remote;
using Lines = std::vector<std::string>;
using kesu::testing::read_bytes;
using plugins::testing::lay_out;
using plugins::testing::manifest_of;
using plugins::testing::put_file;

constexpr const char* kPluginChatPage = "https://chat.example/?device=d";

class PluginMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The posts outlive nothing: a watcher still running after the test finds the receiver gone
    // and asks for nothing, and the counter it would raise is shared.
    auto [sender, receiver] = make_ui_channel([posts = posts_] {
      std::lock_guard lock(posts->mutex);
      ++posts->count;
      posts->cv.notify_all();
    });
    receiver_.emplace(std::move(receiver));
    state_.ui_sender = sender;
    auto store = web::open_web_data_store(toolkit_, "dev_1", 14);
    ASSERT_TRUE(store);
    auto handle = web::create_web_view(**store, {.transparent = false,
                                                 .page_url = *base::url::Url::parse(kPluginChatPage),
                                                 .host = nullptr,
                                                 .frame = {0, 0, 400, 300},
                                                 .sender = *state_.ui_sender,
                                                 .toolkit = &toolkit_,
                                                 .intake = {},
                                                 .serve = {}});
    ASSERT_TRUE(handle);
    auto* view = toolkit_.web_store()->views().back();
    (void)view->navigate({.url = kPluginChatPage});
    view->on_call([this](const platform::sim::Delivery& d) { delivered_.push_back(d.argument); });
    state_.chat_web_view = std::move(*handle);
    state_.device_id = "dev-1";
    state_.profile_dir = scratch_.root() / "profile";
    state_.key_store = scratch_.root() / "keys";
    fs::create_directories(state_.profile_dir);
    fs::create_directories(plugins_);
    state_.plugins_folder = plugins_;
    // What the page's load posted is not under test.
    while (receiver_->try_receive()) {
    }
    std::lock_guard lock(posts_->mutex);
    posts_->count = 0;
  }

  void TearDown() override {
    ++*state_.remote_watch_shared;  // a running watcher ends at its next wake-up
    receiver_.reset();
  }

  void page(std::string_view text) {
    auto message = decode_page_message(text);
    ASSERT_TRUE(message) << text;
    main_thread_dispatch(*main_, state_, UiEvent{ui_events::PageMessage{*message, false}});
  }
  // Waits for `count` posts from workers and hands each to the dispatch, in order.
  void run_posted(int count) {
    for (int i = 0; i < count; ++i) {
      {
        std::unique_lock lock(posts_->mutex);
        posts_->cv.wait(lock, [this] { return posts_->count > 0; });
        --posts_->count;
      }
      auto event = receiver_->try_receive();
      ASSERT_TRUE(event);
      main_thread_dispatch(*main_, state_, std::move(*event));
    }
  }
  // The deliveries of one type, taken out of the list.
  Lines taken(std::string_view type) {
    Lines out, rest;
    for (auto& line : delivered_) {
      (Json::parse(line).value("type", "") == type ? out : rest).push_back(line);
    }
    delivered_ = rest;
    return out;
  }
  Lines effects(std::string_view kind) {
    Lines out;
    for (const auto& line : effects_) {
      if (Json::parse(line).value("effect", "") == kind) out.push_back(line);
    }
    return out;
  }
  platform::keychain::FileKeychain keychain() { return platform::keychain::FileKeychain(*state_.key_store); }

  kesu::testing::ScratchDir scratch_;
  fs::path plugins_ = scratch_.root() / "plugins";
  Lines effects_;
  platform::sim::ShellToolkit toolkit_{[this](const std::string& line) { effects_.push_back(line); }};
  std::shared_ptr<MainThread> main_ = std::make_shared<MainThread>(toolkit_);
  std::optional<UiReceiver> receiver_;
  AppState state_;
  Lines delivered_;
  struct Posts {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<Posts> posts_ = std::make_shared<Posts>();
};

TEST_F(PluginMessages, WithoutAPluginsFolderOnlyTheProfileKindsWork) {
  state_.plugins_folder.reset();
  page(R"({"type":"plugin_install"})");
  EXPECT_EQ(delivered_,
            (Lines{R"({"action":"unavailable","ok":false,"reason":"plugin_folder_unavailable","type":"plugin_result"})",
                   R"({"choice":{},"folder_available":false,"plugins":[],"type":"plugins"})"}));
  EXPECT_TRUE(effects("open_panel").empty());
  delivered_.clear();
  page(R"({"type":"market_sources_read"})");
  EXPECT_EQ(delivered_, Lines{R"({"sources":[],"type":"market_sources"})"});
  delivered_.clear();
  page(R"({"type":"remote_control_set_slug","slug":" desk-two "})");
  EXPECT_EQ(taken("plugin_result"),
            Lines{R"({"action":"remote_set_slug","ok":true,"reason":"","type":"plugin_result"})"});
  auto kc = keychain();
  EXPECT_EQ(plugins::load_remote_config(kc, state_.profile_dir, "dev-1").device_slug, "desk-two");
}

TEST_F(PluginMessages, AConnectorIsAddedOnlyWhenTheUserAllowsIt) {
  const std::string add =
      R"({"type":"plugin_connector_add","name":"Files","connector":{"transport":"stdio","command":"/usr/bin/mcp-files","args":["--root","/home/me/my docs"]},"secrets":{}})";
  toolkit_.set_alert_answers({1, 0, 1});
  page(add);
  EXPECT_EQ(taken("plugin_result"),
            Lines{R"({"action":"connector_add","ok":false,"reason":"cancelled","type":"plugin_result"})"});
  EXPECT_TRUE(plugins::list_installed_plugins(plugins_).empty());
  EXPECT_FALSE(fs::exists(plugins_ / "plugins-choice.json"));
  const Json alert = Json::parse(effects("alert").at(0));
  EXPECT_EQ(alert["buttons"], Json::parse(R"(["启用","取消"])"));
  EXPECT_NE(alert["text"].get<std::string>().find(R"(/usr/bin/mcp-files --root "/home/me/my docs")"),
            std::string::npos)
      << alert["text"];

  page(add);
  EXPECT_EQ(taken("plugin_result"),
            Lines{R"({"action":"connector_add","ok":true,"reason":"","type":"plugin_result"})"});
  const auto installed = plugins::list_installed_plugins(plugins_);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(load_choice(plugins_).connectors, std::vector{installed[0].manifest.id});

  // Switching off asks nothing; switching on asks again.
  const std::string id = installed[0].manifest.id;
  page(R"({"type":"plugin_connector_enable","id":")" + id + R"(","enabled":false})");
  EXPECT_EQ(effects("alert").size(), 2u);
  page(R"({"type":"plugin_connector_enable","id":")" + id + R"(","enabled":true})");
  EXPECT_EQ(effects("alert").size(), 3u);
  EXPECT_EQ(taken("plugin_result"),
            (Lines{R"({"action":"connector_enable","ok":true,"reason":"","type":"plugin_result"})",
                   R"({"action":"connector_enable","ok":false,"reason":"cancelled","type":"plugin_result"})"}));
  EXPECT_TRUE(load_choice(plugins_).connectors.empty());
}

TEST_F(PluginMessages, APairingCodeIsApprovedOnlyThroughTheDialog) {
  lay_out(plugins_, manifest_of(PluginKind::RemoteControl));
  page(R"({"type":"remote_control_set_enabled","enabled":true})");
  run_posted(1);  // the watch decision
  const auto status = [&](std::uint64_t expires) {
    remote::RemoteControlStatus s{.plugin_installed = true,
                                  .enabled = true,
                                  .connected_peers = {},
                                  .pending_sas = remote::PendingSasRequest{"s1", "p1", "Pixel",
                                                                           "123-456", expires},
                                  .relay_state = "awaiting_sas",
                                  .revocation_epoch = 0,
                                  .updated_at_ms = 1};
    put_file(state_.profile_dir / plugins::kRemoteStatusFile, *remote::encode_remote_status(s));
  };
  const fs::path config = state_.profile_dir / plugins::kRemoteConfigFile;
  const std::string confirm = R"({"type":"remote_control_confirm_sas","session_id":"s1","approve":true})";
  delivered_.clear();

  // Expired, of another session, or absent: refused, the file's bytes stay.
  for (const auto& arrange : std::vector<std::function<void()>>{
           [&] { status(1); },
           [&] { fs::remove(state_.profile_dir / plugins::kRemoteStatusFile); }}) {
    arrange();
    const std::string before = read_bytes(config);
    page(confirm);
    EXPECT_EQ(taken("plugin_result"),
              Lines{R"({"action":"remote_confirm_sas","ok":false,"reason":"remote_session_invalid","type":"plugin_result"})"});
    EXPECT_EQ(read_bytes(config), before);
  }
  EXPECT_TRUE(effects("alert").empty());

  status(UINT64_MAX);
  toolkit_.set_alert_answers({0, 1});
  page(confirm);
  auto kc = keychain();
  auto decisions = plugins::load_remote_config(kc, state_.profile_dir, "dev-1").sas_decisions;
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].session_id, "s1");
  EXPECT_EQ(decisions[0].peer_id, "p1");
  EXPECT_EQ(decisions[0].action, remote::SasAction::Approve);
  const Json alert = Json::parse(effects("alert").at(0));
  EXPECT_EQ(alert["buttons"], Json::parse(R"(["允许","拒绝"])"));
  EXPECT_NE(alert["text"].get<std::string>().find("123-456"), std::string::npos);
  EXPECT_NE(alert["title"].get<std::string>().find("Pixel"), std::string::npos);

  page(confirm);  // "拒绝"
  decisions = plugins::load_remote_config(kc, state_.profile_dir, "dev-1").sas_decisions;
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].action, remote::SasAction::Reject);
  EXPECT_EQ(decisions[0].peer_id, "p1");
  EXPECT_EQ(taken("remote_control_state").size(), 4u);
}

TEST_F(PluginMessages, OnlyTheLatestBackgroundPluginsViewIsShown) {
  page(R"({"type":"plugins_read"})");
  page(R"({"type":"plugins_read"})");
  run_posted(2);
  const Lines views = taken("plugins");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(Json::parse(views[0])["folder_available"], true);
  EXPECT_EQ(state_.plugins_generation, 2u);
}

TEST_F(PluginMessages, TheWatcherRefreshesOnceWhenTheConfigurationGoes) {
  lay_out(plugins_, manifest_of(PluginKind::RemoteControl));
  page(R"({"type":"remote_control_set_enabled","enabled":true})");
  run_posted(1);  // RemotePluginChecked: the watcher starts
  EXPECT_TRUE(state_.remote_watch_running);
  delivered_.clear();
  fs::remove(state_.profile_dir / plugins::kRemoteConfigFile);
  run_posted(1);  // RemoteFilesChanged
  run_posted(1);  // RemoteViewReady: shown, and the watcher stays off (not enabled now)
  const Lines views = taken("remote_control_state");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(Json::parse(views[0])["enabled"], false);
  EXPECT_FALSE(state_.remote_watch_running);
}

TEST_F(PluginMessages, RevokingAllAnswersAndRefreshes) {
  put_file(state_.profile_dir / plugins::kRemoteTicketFile, "ticket");
  page(R"({"type":"remote_control_revoke_all"})");
  EXPECT_EQ(taken("plugin_result"),
            Lines{R"({"action":"remote_revoke_all","ok":true,"reason":"","type":"plugin_result"})"});
  EXPECT_FALSE(fs::exists(state_.profile_dir / plugins::kRemoteTicketFile));
  run_posted(1);
  EXPECT_EQ(taken("remote_control_state").size(), 1u);
}

// Control+Shift+G (identifier 2) is held exactly while a surface is in effect and no shortcut
// is being recorded: choosing, recording, clearing and removing the surface take or give it up
// at once, and the user's shortcut (identifier 1) comes back from the file when recording ends.
TEST_F(PluginMessages, TheFixedShortcutIsHeldOnlyWhileASurfaceIsInEffect) {
  auto hotkeys = std::make_shared<platform::sim::GlobalHotkeys>();
  state_.global_hotkeys = hotkeys;
  lay_out(plugins_, manifest_of(PluginKind::Surface, "team.surface"));
  const struct {
    const char* message;
    int fixed;  // registrations of identifier 2 afterwards
    int user;   // of identifier 1
  } steps[] = {
      {R"({"type":"plugin_choose","kind":"surface","id":"team.surface"})", 1, 0},
      {R"({"type":"hotkeys_capture","on":true})", 0, 0},
      {R"({"type":"hotkeys_capture","on":false})", 1, 1},
      {R"({"type":"plugin_choose","kind":"surface","id":null})", 0, 1},
      {R"({"type":"plugin_choose","kind":"surface","id":"team.surface"})", 1, 1},
      {R"({"type":"plugin_remove","id":"team.surface"})", 0, 1},
  };
  for (const auto& step : steps) {
    page(step.message);
    EXPECT_EQ(hotkeys->held(2), step.fixed) << step.message;
    EXPECT_EQ(hotkeys->held(1), step.user) << step.message;
  }
  EXPECT_EQ(taken("plugin_result").size(), 4u);
}

}  // namespace
}  // namespace kesu::desktop_shell
