// The status notifier item against a StatusNotifierWatcher of python3-dbusmock on a private
// session bus, read back with gdbus as a panel would.
#include "platform/linux/status_notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "platform/tests/private_bus.h"

namespace kesu::platform::linux_backend {
namespace {

using namespace std::chrono_literals;

class StatusNotifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (dbusmock_missing()) {
      missing_ = true;
      return;
    }
    const std::string bus = run("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    address_ = bus.substr(0, bus.find('\n'));
    bus_pid_ = std::atoi(bus.substr(bus.find('\n') + 1).c_str());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // The watcher remembers nothing: the mock's call log says who registered.
    watcher_pid_ = std::atoi(
        run("/usr/bin/python3 -m dbusmock org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
            "org.kde.StatusNotifierWatcher >/dev/null 2>&1 & echo $!")
            .c_str());
    run("for i in $(seq 200); do gdbus introspect --session -d org.kde.StatusNotifierWatcher -o "
        "/StatusNotifierWatcher >/dev/null 2>&1 && exit 0; sleep 0.05; done; exit 1");
    run("gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher -m "
        "org.freedesktop.DBus.Mock.AddMethod org.kde.StatusNotifierWatcher "
        "RegisterStatusNotifierItem s '' ''");
  }
  static void TearDownTestSuite() {
    if (watcher_pid_ > 0) ::kill(watcher_pid_, SIGTERM);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }
  void SetUp() override {
    if (missing_)
      GTEST_SKIP() << "python3-dbusmock or dbus-daemon is missing (scripts/install-deps)";
  }

  // A command run while this thread's main context answers the bus.
  static std::string answering(const std::string& command) {
    auto out = std::async(std::launch::async, [&] { return run(command + " 2>&1"); });
    while (out.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    return out.get();
  }
  // `call` is the method and its arguments; "--" lets them hold negative numbers.
  static std::string menu(const StatusNotifier& item, const std::string& call) {
    const auto space = call.find(' ');
    return answering("gdbus call --session -d " + item.bus_name() +
                     " -o /MenuBar -m com.canonical.dbusmenu." + call.substr(0, space) + " --" +
                     call.substr(space));
  }
  static std::string registrations() {
    return answering(
        "gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher -m "
        "org.freedesktop.DBus.Mock.GetMethodCalls RegisterStatusNotifierItem");
  }

  static inline bool missing_ = false;
  static inline std::string address_;
  static inline int bus_pid_ = 0, watcher_pid_ = 0;
};

TEST_F(StatusNotifierTest, RegistersExportsItsMenuAndReportsClicksOnEnabledItemsOnly) {
  std::vector<std::int32_t> clicked;
  auto item = StatusNotifier::open("vaxo", [&](std::int32_t id) { clicked.push_back(id); });
  ASSERT_TRUE(item);
  item->update("Tavren", "Tavren设备已停止",
               {{1, "检查更新", true},
                {2, "取消更新", false},
                MenuEntry::separator(100),
                {6, "退出Tavren", true}});
  // The registration leaves from GDBus's own thread: it reaches the watcher soon, not at once.
  bool registered = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !registered && std::chrono::steady_clock::now() < until;)
    registered = registrations().find("'" + item->bus_name() + "'") != std::string::npos;
  EXPECT_TRUE(registered);
  const std::string layout = menu(*item, "GetLayout 0 -1 '[]'");
  EXPECT_EQ(layout,
            "(uint32 1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'检查更新'>, "
            "'enabled': <true>, 'visible': <true>}, @av [])>, <(2, {'label': <'取消更新'>, "
            "'enabled': <false>, 'visible': <true>}, @av [])>, <(100, {'type': <'separator'>, "
            "'visible': <true>}, @av [])>, <(6, {'label': <'退出Tavren'>, 'enabled': <true>, "
            "'visible': <true>}, @av [])>]))\n");
  const std::string tooltip =
      answering("gdbus call --session -d " + item->bus_name() +
                " -o /StatusNotifierItem -m org.freedesktop.DBus.Properties.Get "
                "org.kde.StatusNotifierItem ToolTip");
  EXPECT_EQ(tooltip, "(<('', @a(iiay) [], 'Tavren', 'Tavren设备已停止')>,)\n");

  EXPECT_EQ(menu(*item, "Event 2 clicked '<0>' 0"), "()\n");    // disabled
  EXPECT_EQ(menu(*item, "Event 100 clicked '<0>' 0"), "()\n");  // a separator
  EXPECT_EQ(menu(*item, "Event 6 hovered '<0>' 0"), "()\n");
  EXPECT_TRUE(menu(*item, "Event 7 clicked '<0>' 0").starts_with("FAILED"));
  EXPECT_EQ(menu(*item, "Event 6 clicked '<0>' 0"), "()\n");
  EXPECT_EQ(clicked, std::vector<std::int32_t>{6});

  // A rebuild is a new revision with the new states.
  item->update("Tavren", "Tavren设备已连接", {{2, "取消更新", true}});
  EXPECT_EQ(menu(*item, "GetLayout 0 -1 '[]'"),
            "(uint32 2, (0, {'children-display': <'submenu'>}, [<(2, {'label': <'取消更新'>, "
            "'enabled': <true>, 'visible': <true>}, @av [])>]))\n");
  EXPECT_EQ(menu(*item, "Event 2 clicked '<0>' 0"), "()\n");
  EXPECT_EQ(clicked, (std::vector<std::int32_t>{6, 2}));

  // Removed: the name and the objects leave the bus.
  const std::string name = item->bus_name();
  item.reset();
  EXPECT_TRUE(answering("gdbus call --session -d " + name +
                        " -o /MenuBar -m com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'")
                  .starts_with("FAILED"));
}

TEST_F(StatusNotifierTest, TakesClicksOnTheIconAndExportsTheMenuItIsGivenBeforeItShows) {
  std::vector<std::string> seen;
  std::vector<MenuEntry> entries{{2, "打开主页面", true}};
  StatusNotifierOptions options;
  options.activate = [&](std::int32_t x, std::int32_t y) {
    seen.push_back("activate " + std::to_string(x) + "," + std::to_string(y));
  };
  options.context_menu = [&](std::int32_t, std::int32_t) { seen.push_back("menu"); };
  options.menu_now = [&] { return std::optional(entries); };
  options.icon_name = "sparkles";
  auto item = StatusNotifier::open(
      "shell", [&](std::int32_t id) { seen.push_back("clicked " + std::to_string(id)); },
      options);
  ASSERT_TRUE(item);
  item->update("Tavren", "Tavren · 尚未连接", {});
  const auto item_call = [&](const std::string& call) {
    return answering("gdbus call --session -d " + item->bus_name() +
                     " -o /StatusNotifierItem -m " + call);
  };
  EXPECT_EQ(item_call("org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ItemIsMenu"),
            "(<false>,)\n");
  EXPECT_EQ(item_call("org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName"),
            "(<'sparkles'>,)\n");
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.Activate 3 4"), "()\n");
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.ContextMenu 3 4"), "()\n");
  EXPECT_EQ(item_call("org.kde.StatusNotifierItem.SecondaryActivate 3 4"), "()\n");
  item->set_tooltip("Tavren · 已连接");
  EXPECT_EQ(item_call("org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip"),
            "(<('', @a(iiay) [], 'Tavren', 'Tavren · 已连接')>,)\n");

  // The layout read first is the menu as it is now; unchanged, it keeps its revision.
  EXPECT_EQ(menu(*item, "GetLayout 0 -1 '[]'"),
            "(uint32 2, (0, {'children-display': <'submenu'>}, [<(2, {'label': <'打开主页面'>, "
            "'enabled': <true>, 'visible': <true>}, @av [])>]))\n");
  EXPECT_EQ(menu(*item, "AboutToShow 0"), "(false,)\n");
  // A submenu and check marks; a click on the submenu itself is no command.
  MenuEntry more{100, "更多", true};
  more.children = {{16, "插件", true}};
  MenuEntry automatic{18, "全自动", true};
  automatic.toggle_type = "radio";
  automatic.toggled = true;
  entries = {automatic, more};
  EXPECT_EQ(menu(*item, "AboutToShow 0"), "(true,)\n");
  EXPECT_EQ(menu(*item, "GetLayout 0 -1 '[]'"),
            "(uint32 3, (0, {'children-display': <'submenu'>}, [<(18, {'label': <'全自动'>, "
            "'enabled': <true>, 'toggle-type': <'radio'>, 'toggle-state': <1>, 'visible': "
            "<true>}, @av [])>, <(100, {'label': <'更多'>, 'enabled': <true>, "
            "'children-display': <'submenu'>, 'visible': <true>}, [<(16, {'label': <'插件'>, "
            "'enabled': <true>, 'visible': <true>}, @av [])>])>]))\n");
  EXPECT_EQ(menu(*item, "Event 100 clicked '<0>' 0"), "()\n");
  EXPECT_EQ(menu(*item, "Event 16 clicked '<0>' 0"), "()\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"activate 3,4", "menu", "menu", "clicked 16"}));
}

// A panel needs a picture to show the item at all: each image of IconPixmap is width × height
// ARGB32 pixels, opaque in the middle and clear in the corner (a round mark).
TEST_F(StatusNotifierTest, ShowsAPictureOfItsOwn) {
  auto item = StatusNotifier::open("vaxo", [](std::int32_t) {});
  ASSERT_TRUE(item);
  item->update("Tavren", "Tavren设备已停止", {{1, "检查更新", true}});
  const std::string pixmap = answering("gdbus call --session -d " + item->bus_name() +
                                       " -o /StatusNotifierItem -m org.freedesktop.DBus.Properties.Get "
                                       "org.kde.StatusNotifierItem IconPixmap");
  // gdbus prints each image as "(W, H, [byte 0x.., 0x.., ...])".
  const std::regex image(R"(\((\d+), (\d+), \[byte ([^\]]*)\]\))");
  int images = 0;
  for (auto it = std::sregex_iterator(pixmap.begin(), pixmap.end(), image);
       it != std::sregex_iterator(); ++it) {
    const int width = std::stoi((*it)[1]);
    const int height = std::stoi((*it)[2]);
    std::vector<int> bytes;
    const std::string list = (*it)[3];
    for (std::size_t at = 0; at < list.size();) {
      bytes.push_back(std::stoi(list.substr(at, 4), nullptr, 16));
      at = list.find("0x", at + 4);
      if (at == std::string::npos) break;
    }
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(width) * height * 4) << width << "x" << height;
    const auto alpha = [&](int x, int y) { return bytes[(static_cast<std::size_t>(y) * width + x) * 4]; };
    EXPECT_EQ(alpha(width / 2, height / 2), 255) << width;
    EXPECT_EQ(alpha(0, 0), 0) << width;
    ++images;
  }
  EXPECT_GT(images, 0) << pixmap.substr(0, 200);
}

}  // namespace
}  // namespace kesu::platform::linux_backend
