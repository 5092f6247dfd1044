// The launcher operations and the event subscription against a launcher socket of the test, on
// real threads: the replies each operation accepts, the retry delays of a refused subscription,
// the immediate reconnection after a closed one or a frame out of bounds, and the ends of the
// subscription thread.
#include "desktop-shell/session/launcher_ops.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop-shell/session/tests/test_launcher.h"

namespace kesu::desktop_shell::session {
namespace {

using testing::frame_of;
using testing::Posted;
using testing::reply_json;
using testing::send_all;
using testing::TestLauncher;

TEST(LauncherOps, DeviceReplies) {
  const Json running{{"device", "running"}, {"reason", nullptr}};
  EXPECT_EQ(device_status_of(running), (DeviceStatusReply{"running", std::nullopt}));
  EXPECT_EQ(device_status_of(Json{{"device", "running"}, {"reason", ""}}),
            (DeviceStatusReply{"running", ""}));
  EXPECT_EQ(device_status_of(Json{{"device", "stopped"}, {"reason", "Launcher_stop"}}),
            std::nullopt);
  EXPECT_EQ(device_status_of(Json{{"device", "running"}}), std::nullopt);
  EXPECT_EQ(device_status_of(Json{{"device", "started"}, {"reason", nullptr}}), std::nullopt);

  EXPECT_EQ(device_start_status(Json{{"device", "started"}}), "started");
  EXPECT_EQ(device_start_status(Json{{"device", "started"}, {"reason", ""}}), "unavailable");
  EXPECT_EQ(device_start_status(Json{{"device", "unavailable"}, {"reason", "login_required"}}),
            "unavailable");
  EXPECT_EQ(device_start_status(Json{{"device", "already_running"}, {"reason", nullptr}}),
            "already_running");
  EXPECT_EQ(device_start_status(Json{{"device", "started"}, {"status", "ok"}}), "unavailable");
  EXPECT_EQ(device_start_status(Json{{"reason", nullptr}}), "unavailable");
}

TEST(LauncherOps, UpdateWorkersPostTheCheckedReplyOrTheFixedOne) {
  TestLauncher launcher([](int fd, const Json& r) {
    if (r["operation"] == "check_update") {
      reply_json(fd, Json{{"update", "current"},
                          {"update_reason", nullptr},
                          {"update_text", "见 https://x.test"}});
    } else {
      reply_json(fd,
                 Json{{"update", "ready"}, {"update_reason", nullptr}, {"update_text", "已取消"}});
    }
  });
  Posted posted;
  check_update_worker(launcher.client(), posted.sender(), 3);
  auto check = std::get<ui_events::UpdateRequestReply>(posted.next());
  EXPECT_EQ(check.generation, 3u);
  EXPECT_EQ(check.reply["reason"], "update_operation_unconfirmed");
  cancel_update_worker(launcher.client(), posted.sender(), 3);
  auto cancel = std::get<ui_events::UpdateCancelReply>(posted.next());
  EXPECT_EQ(cancel.reply, (Json{{"reason", nullptr},
                                {"status", "ready"},
                                {"update_text", "已取消"},
                                {"version", nullptr}}));
  EXPECT_EQ(launcher.requests().front(),
            R"({"consent":false,"generation":0,"nonce":"N","operation":"check_update"})");
}

// A subscription launcher: each subscribe_events connection plays the next script (the last one
// again when they run out); device_status is answered "running".
using Script = std::function<void(int fd)>;
class Subscriptions {
 public:
  explicit Subscriptions(std::vector<Script> scripts)
      : scripts_(std::move(scripts)), launcher_([this](int fd, const Json& r) {
          if (r["operation"] == "device_status") {
            reply_json(fd, Json{{"device", "running"}, {"reason", nullptr}});
            return;
          }
          const std::size_t n = subscriptions_++;
          scripts_[std::min(n, scripts_.size() - 1)](fd);
        }) {}
  TestLauncher& launcher() { return launcher_; }
  std::size_t subscriptions() const { return subscriptions_; }

 private:
  std::vector<Script> scripts_;
  std::atomic<std::size_t> subscriptions_ = 0;
  TestLauncher launcher_;
};

Script refused() {
  return [](int fd) { reply_json(fd, Json{{"status", "refused"}}); };
}
Script ready_then(std::vector<std::string> frames) {
  return [frames](int fd) {
    reply_json(fd, Json{{"status", "ready"}});
    for (const auto& f : frames) send_all(fd, f);
  };
}
std::string event(std::string_view name) {
  return frame_of(Json{{"event", name}}.dump());
}
std::string length_only(std::uint32_t n, std::string_view body) {
  std::string out = frame_of(body);
  out[0] = static_cast<char>(n & 0xff);
  out[1] = static_cast<char>(n >> 8);
  return out;
}

struct Outcome {
  std::vector<int> slept;
  std::vector<std::uint8_t> tags;
};

Outcome subscribe(
    Subscriptions& s, Posted& posted, std::function<bool()> alive = [] { return true; }) {
  Outcome run;
  SubscriptionHooks hooks{
      .launcher_alive = std::move(alive),
      .sleep =
          [&](std::chrono::milliseconds d) { run.slept.push_back(static_cast<int>(d.count())); },
      .read_notice = [] { return std::optional<RemoteUpdateNotice>(); }};
  std::thread thread(
      [&] { run_event_subscription(posted.sender(), s.launcher().client(), hooks); });
  thread.join();
  while (auto e = posted.poll()) run.tags.push_back(ui_event_tag(*e));
  return run;
}

constexpr std::uint8_t kDeviceStatus = 78, kShowChat = 86, kQuit = 87;

TEST(Subscription, RefusalsWaitLongerEachTimeUpTo500Ms) {
  Subscriptions s({refused(), refused(), refused(), refused(), refused(), refused(),
                   ready_then({event("graceful_quit")})});
  Posted posted;
  const Outcome run = subscribe(s, posted);
  EXPECT_EQ(run.slept, (std::vector<int>{100, 200, 300, 400, 500, 500}));
  EXPECT_EQ(run.tags, (std::vector<std::uint8_t>{kDeviceStatus, kQuit}));
}

TEST(Subscription, AClosedConnectionOrAFrameOutOfBoundsReconnectsAtOnce) {
  std::string padded = Json{{"event", "show_chat"}}.dump();
  padded.insert(padded.size() - 1, 1024 - padded.size(), ' ');
  ASSERT_EQ(padded.size(), 1024u);
  Subscriptions s({ready_then({}),  // closed
                   ready_then({length_only(1025, std::string(1025, ' '))}),
                   ready_then({length_only(1, "x")}),
                   ready_then({frame_of(padded), frame_of(R"({"event":"show_chat","x":1})"),
                               frame_of(R"({"event":1})"), event("unknown"), event("show_chat"),
                               event("graceful_quit"), event("show_chat")})});
  Posted posted;
  const Outcome run = subscribe(s, posted);
  EXPECT_EQ(run.slept, std::vector<int>{});
  EXPECT_EQ(run.tags, (std::vector<std::uint8_t>{kDeviceStatus, kShowChat, kShowChat, kQuit}));
  EXPECT_EQ(s.subscriptions(), 4u);
}

TEST(Subscription, EndsWhenTheLauncherIsGoneOrNotOurParent) {
  Subscriptions s({refused()});
  Posted posted;
  std::atomic<int> asked = 0;
  const Outcome run = subscribe(s, posted, [&] { return ++asked < 3; });
  EXPECT_EQ(run.slept, (std::vector<int>{100, 200}));

  std::atomic<int> connects = 0;
  SessionClient foreign{.connect = [&]() -> std::expected<base::UniqueFd, std::string> {
                          ++connects;
                          return std::unexpected(std::string("session_parent_mismatch"));
                        },
                        .nonce = nullptr};
  SubscriptionHooks hooks{.launcher_alive = [] { return true; },
                          .sleep = [](std::chrono::milliseconds) { FAIL() << "no retry"; },
                          .read_notice = [] { return std::optional<RemoteUpdateNotice>(); }};
  std::thread thread([&] { run_event_subscription(posted.sender(), foreign, hooks); });
  thread.join();
  EXPECT_EQ(connects, 2);  // the device status read, then the subscription: no retry
}

}  // namespace
}  // namespace kesu::desktop_shell::session
