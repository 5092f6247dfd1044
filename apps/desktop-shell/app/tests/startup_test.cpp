// Start-up's pieces (arguments, environment, session checks, page addresses, first frames,
// fitting) and the whole start-up on the toolkit's stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/app/startup.h"
#include "desktop-shell/plugins/choices.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string outcome(const std::expected<Arguments, std::string>& parsed) {
  if (!parsed) return parsed.error();
  std::string text = parsed->config ? "config=" + parsed->config->string() : "no config";
  if (parsed->allow_loopback_development) text += " loopback";
  if (parsed->show_chat) text += " show";
  return text;
}

TEST(ParseArguments, OptionsInAnyOrderAndNothingElse) {
  struct Case {
    std::vector<std::string> arguments;
    std::string want;
  };
  const Case cases[] = {
      {{}, "no config"},
      {{"--config", "a.json"}, "config=a.json"},
      {{"--config", "a", "--config", "b"}, "config=b"},
      {{"--config", "a", "--config"}, "no config"},
      {{"--config", "--show-chat"}, "config=--show-chat"},  // the next argument, whatever it is
      {{"--show-chat", "--config", "c", "--allow-loopback-development"}, "config=c loopback show"},
      {{"--version"}, "invalid_arguments"},  // only the entry takes it, and only first
      {{"--config", "c", "--version"}, "invalid_arguments"},
      {{"--Config", "c"}, "invalid_arguments"},
      {{"-config", "c"}, "invalid_arguments"},
      {{"--config", "\xff.json"}, "invalid_arguments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse_arguments(c.arguments)), c.want)
        << ::testing::PrintToString(c.arguments);
  }
}

class Environment : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"KESU_APP_TOKEN", "KESU_SESSION_SOCK", "KESU_SESSION_NONCE"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(Environment, TheTokenAlwaysGoesTheSessionPairOnlyTogether) {
  ::setenv("KESU_APP_TOKEN", "tok", 1);
  ::setenv("KESU_SESSION_SOCK", "/run/x.sock", 1);
  auto taken = take_environment();
  ASSERT_TRUE(taken.app_token);
  EXPECT_EQ(taken.app_token->view(), "tok");
  EXPECT_EQ(std::getenv("KESU_APP_TOKEN"), nullptr);
  EXPECT_STREQ(std::getenv("KESU_SESSION_SOCK"), "/run/x.sock");  // no nonce: both stay
  EXPECT_FALSE(taken.nonce);

  ::setenv("KESU_SESSION_NONCE", "n", 1);
  taken = take_environment();
  EXPECT_FALSE(taken.app_token);
  EXPECT_EQ(taken.socket_path, "/run/x.sock");
  ASSERT_TRUE(taken.nonce);
  EXPECT_EQ(taken.nonce->view(), "n");
  EXPECT_EQ(std::getenv("KESU_SESSION_SOCK"), nullptr);
  EXPECT_EQ(std::getenv("KESU_SESSION_NONCE"), nullptr);

  // A nonce without a socket is not read and stays.
  ::setenv("KESU_SESSION_NONCE", "n", 1);
  taken = take_environment();
  EXPECT_FALSE(taken.nonce);
  EXPECT_STREQ(std::getenv("KESU_SESSION_NONCE"), "n");
}

TEST(CheckSession, EveryCheckMustPass) {
  kesu::testing::ScratchDir dir{"kesu-bundle"};
  const auto shell = dir.write("MacOS/kesu-desktop-shell", "shell");
  (void)dir.write("MacOS/VaxoLauncher", "launcher");
  const std::string nonce(32, 'A');
  struct Case {
    std::string socket;
    std::string nonce;
    bool session;
  };
  const Case cases[] = {
      {"/run/vaxo/launcher.sock", nonce, true},
      {"/run/vaxo/VaxoSession-1", nonce, true},
      {"/run/vaxo/.sock", nonce, true},  // five bytes ending in ".sock"
      {"/run/vaxo/a.soc", nonce, false},
      {"/" + std::string(95, 'a') + "/x.sock", nonce, true},   // 103 bytes
      {"/" + std::string(96, 'a') + "/x.sock", nonce, false},  // 104 bytes
      {"run/x.sock", nonce, false},
      {"/run/../x.sock", nonce, false},
      {"/run/./x.sock", nonce, false},
      {"/run/x.sock", std::string(31, 'A'), false},
      {"/run/x.sock", std::string(128, 'A'), true},
      {"/run/x.sock", std::string(129, 'A'), false},
      {"/run/x.sock", std::string(31, 'A') + " ", false},
      {"/run/x.sock", "azAZ09+/=_-" + std::string(21, 'x'), true},
  };
  for (const auto& c : cases) {
    auto session = check_session(c.socket, base::SecretString::from(c.nonce), shell);
    EXPECT_EQ(session.has_value(), c.session) << c.socket << " " << c.nonce;
  }
  auto session = check_session("/run/x.sock", base::SecretString::from(nonce), shell);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->launcher_path, fs::canonical(dir / "MacOS/VaxoLauncher"));
  EXPECT_EQ(session->nonce->view(), nonce);
  // No launcher beside the shell: no session.
  fs::remove(dir / "MacOS/VaxoLauncher");
  EXPECT_FALSE(check_session("/run/x.sock", base::SecretString::from(nonce), shell));
  EXPECT_FALSE(check_session(std::nullopt, base::SecretString::from(nonce), shell));
}

TEST(PageAddresses, TheOriginWithTheQueryInOrder) {
  auto pages = page_addresses("https://h.example:8443/base/path", "dev-1");
  EXPECT_EQ(pages.chat, "https://h.example:8443/?device=dev-1&host=desktop");
  EXPECT_EQ(pages.orb, "https://h.example:8443/?device=dev-1&host=desktop&mode=orb");
  EXPECT_EQ(page_addresses("http://127.0.0.1:8080", "d").chat,
            "http://127.0.0.1:8080/?device=d&host=desktop");
}

TEST(Placement, FirstFramesAndFitting) {
  const Rect orb = initial_orb_frame(kFallbackVisibleFrame);
  EXPECT_EQ(orb.x, 1346);
  EXPECT_NEAR(orb.y, 553.333, 0.001);
  EXPECT_EQ(initial_chat_frame(kFallbackVisibleFrame), (Rect{80, 80, 1080, 760}));
  // A visible frame at most 760 high: the chat's y is the frame's y less 60.
  EXPECT_EQ(initial_chat_frame({0, 40, 1280, 700}).y, -20);

  struct Case {
    Rect frame, visible, want;
  };
  const Case cases[] = {
      {{0, 0, 2000, 100}, {0, 0, 1440, 900}, {0, 0, 1440, 100}},
      {{-50, 10, 70, 70}, {0, 0, 1440, 900}, {0, 10, 70, 70}},
      {{1420, 10, 70, 70}, {0, 0, 1440, 900}, {1370, 10, 70, 70}},
      {{100, 890, 70, 70}, {0, 25, 1440, 875}, {100, 830, 70, 70}},
      {{10, 10, 70, 70}, {1440, 0, 1920, 1080}, {1440, 10, 70, 70}},
      {{10, 10, -5, 70}, {0, 0, 1440, 900}, {10, 10, 0, 70}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_rect_into(c.frame, c.visible), c.want) << c.frame.x << "," << c.frame.width;
  }
}

// The whole start-up on the stand-in, in a home of its own.
class ShellRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.root().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    write_config(R"({"endpoint":"https://h.example/","device_id":"dev-1"})");
    toolkit_ = new platform::sim::ShellToolkit(
        [this](const std::string& line) { effects_.push_back(json::parse(line)); });
    held_.reset(toolkit_);
  }
  void write_config(std::string_view text) { config_ = home_.write("shell.json", text); }

  std::expected<void, std::string> run(std::vector<std::string> extra = {}) {
    launch_.arguments = {"--config", config_.string()};
    launch_.arguments.insert(launch_.arguments.end(), extra.begin(), extra.end());
    launch_.executable = "/proc/self/exe";
    return shell_run(launch_, held_);
  }
  std::vector<json> effects(std::string_view kind) {
    std::vector<json> out;
    for (const auto& e : effects_) {
      if (e["effect"] == kind) out.push_back(e);
    }
    return out;
  }

  kesu::testing::ScratchDir home_{"kesu-shell-home"};
  fs::path config_;
  platform::sim::ShellToolkit* toolkit_ = nullptr;
  ToolkitPtr held_;
  Launch launch_;
  std::vector<json> effects_;
};

TEST_F(ShellRun, WithoutAScreenTheWindowsTakeTheirPlacesAndASignalEndsTheLoop) {
  toolkit_->set_idle([this] {
    toolkit_->raise_terminate_signal();
    toolkit_->set_idle({});
    return true;
  });
  ASSERT_TRUE(run());
  const auto windows = effects("window");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["kind"], "orb_panel");
  EXPECT_EQ(windows[0]["title"], "Tavren · 桌面伙伴");
  EXPECT_EQ(windows[0]["frame"][0], 1346);
  EXPECT_NEAR(windows[0]["frame"][1].get<double>(), 553.333, 0.001);
  EXPECT_EQ(windows[1]["kind"], "chat_window");
  EXPECT_EQ(windows[1]["frame"], json::parse("[80,80,1080,760]"));
  // Without a plugin store there is no companion: the orb is hidden; the chat is not wanted.
  EXPECT_FALSE(effects("order_out").empty());
  EXPECT_TRUE(effects("order_front").empty());
  EXPECT_TRUE(fs::is_directory(home_ / ".local/share/Vaxo2/dev-1"));
  // The device's own web store; only the chat page loads.
  const auto stores = effects("web_store");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]["identifier"], web::data_store_identifier("dev-1"));
}

TEST_F(ShellRun, TheChatOpensWhenAskedAndTheLauncherQuitEndsTheShell) {
  write_config(R"({"endpoint":"https://h.example/","device_id":"dev-1","first_enrollment":true})");
  toolkit_->set_screens({{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}}}, 0);
  launch_.on_started = [this](MainThread& main) {
    std::optional<UiSender> sender;
    {
      auto state = main.borrow_state();
      ASSERT_TRUE(state);
      EXPECT_TRUE((*state)->first_enrollment);
      EXPECT_FALSE((*state)->launcher_session);
      EXPECT_EQ(
          (*state)->connection_status.dump(),
          R"({"connected":false,"label":"尚未连接","state":"offline","type":"presentation","voiceOnly":false,"workMode":null})");
      // The chat page is not ready yet: the window waits for it at most 1.5 s.
      EXPECT_EQ((*state)->pending_chat_show, PendingShow::show_and_focus);
      sender = (*state)->ui_sender;
    }
    EXPECT_TRUE(effects("order_front").empty());
    toolkit_->advance(std::chrono::milliseconds(1500));
    post_to_main(*sender, UiEvent{ui_events::LauncherQuit{}});
  };
  ASSERT_TRUE(run());
  const auto front = effects("order_front");
  ASSERT_EQ(front.size(), 1u);
  EXPECT_EQ(front[0]["id"], 2);  // the chat window
  EXPECT_EQ(effects("window")[1]["frame"], json::parse("[80,230,1080,760]"));
}

TEST_F(ShellRun, ThePluginStoresStartPageSwitchOpensTheChat) {
  const auto plugins = home_ / ".local/share/Vaxo2/plugins";
  fs::create_directories(plugins);
  ::chmod(plugins.c_str(), 0755);
  ASSERT_TRUE(plugins::set_start_page(plugins, true));
  launch_.plugins = plugin_store_steps();
  launch_.on_started = [&](MainThread& main) {
    {
      auto state = main.borrow_state();
      ASSERT_TRUE(state);
      EXPECT_EQ((*state)->plugins_folder, plugins);
    }
    toolkit_->advance(std::chrono::milliseconds(1500));  // the chat page's show delay
    main.toolkit().quit();
  };
  ASSERT_TRUE(run());
  // The minimal halo, installed and chosen at start, shows in the orb; the chat opens.
  const auto front = effects("order_front");
  ASSERT_EQ(front.size(), 2u);
  EXPECT_EQ(front[0]["id"], 1);
  EXPECT_EQ(front[1]["id"], 2);
  EXPECT_EQ(plugins::chosen_plugin(plugins, PluginKind::Companion)->manifest.id,
            "vaxo.minimal-halo");
  EXPECT_EQ(fs::status(plugins).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ShellRun, AWindowOnADisconnectedScreenMovesOntoTheRemainingOne) {
  toolkit_->set_screens(
      {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}, {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}}}, 0);
  launch_.on_started = [this](MainThread& main) {
    auto state = main.borrow_state();
    ASSERT_TRUE(state);
    (*state)->chat_window->set_frame({2000, 100, 1080, 760});
    (*state)->orb_panel->set_frame({3000, 500, 70, 70});
  };
  toolkit_->set_idle([this] {
    toolkit_->set_screens({{{0, 0, 1440, 900}, {0, 0, 1440, 875}}}, 0);
    toolkit_->notify_screens_changed();
    toolkit_->set_idle({});
    return true;
  });
  ASSERT_TRUE(run());
  const auto frames = effects("frame");
  ASSERT_GE(frames.size(), 2u);
  // The orb first, then the chat window, each fitted into the remaining screen.
  EXPECT_EQ(frames[frames.size() - 2]["frame"], json::parse("[1370,500,70,70]"));
  EXPECT_EQ(frames.back()["frame"], json::parse("[360,100,1080,760]"));
}

TEST_F(ShellRun, FailuresEndStartUpWithTheirCode) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  };
  const Case cases[] = {
      {"no config file", [this] { config_ = home_ / "missing.json"; }, "config_unavailable"},
      {"a loopback endpoint without the option",
       [this] { write_config(R"({"endpoint":"http://127.1:8080/x","device_id":"d"})"); },
       "tls_required"},
      {"no home", [] { ::unsetenv("HOME"); }, "profile_directory_unavailable"},
      {"no orb panel", [this] { toolkit_->refuse_windows(true, false); }, "orb_window_failed"},
      {"no chat window", [this] { toolkit_->refuse_windows(false, true); }, "chat_window_failed"},
      {"no web view", [this] { toolkit_->refuse_web_store(true); }, "webview_runtime_unavailable"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    auto result = run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.code) << c.name;
  }
  // No display: no toolkit, so no alert either.
  SetUp();
  held_.reset();
  launch_.open_toolkit = [] { return ToolkitPtr(); };
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "window_class_failed");
}

TEST_F(ShellRun, TheStartUpAlertNamesTheCode) {
  show_startup_alert(launch_, held_, "config_unavailable");
  const auto alerts = effects("alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["title"], "Tavren · 启动诊断");
  EXPECT_EQ(alerts[0]["style"], "critical");
  EXPECT_EQ(alerts[0]["text"],
            "请使用发行包中的启动入口或指定有效配置文件。\n诊断代码：config_unavailable");
  EXPECT_EQ(startup_alert_text("invalid_device_id"), "桌面伙伴未能启动，请检查配置和运行时组件。");
  EXPECT_EQ(effects("activation_policy").back()["regular"], true);
}

}  // namespace
}  // namespace kesu::desktop_shell
