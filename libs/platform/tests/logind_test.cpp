// The owner of the console and sleep as a logind answers them: python3-dbusmock's logind
// template on a private bus that stands for the system bus (DBUS_SYSTEM_BUS_ADDRESS).
#include "platform/linux/logind.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/private_bus.h"

namespace kesu::platform::linux_backend {
namespace {

TEST(LogindTest, OnlyAnActiveLocalGraphicalSessionAtASeatOwnsTheConsole) {
  struct Row {
    const char* name;
    SessionFacts session;
    bool owns;
  };
  const Row rows[] = {
      {"x11 at seat0", {true, false, "seat0", "x11"}, true},
      {"wayland at seat0", {true, false, "seat0", "wayland"}, true},
      {"in the background", {false, false, "seat0", "x11"}, false},
      {"over the network", {true, true, "seat0", "x11"}, false},
      {"without a seat", {true, false, "", "x11"}, false},
      {"a text console", {true, false, "seat0", "tty"}, false},
      {"unspecified", {true, false, "seat0", "unspecified"}, false},
      {"type in capitals", {true, false, "seat0", "X11"}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(owns_console(row.session), row.owns) << row.name;
}

// One bus and one mock for the suite: GIO keeps the process's system bus connection once made.
// The mock is the system Python's package (python3-dbusmock), whatever python3 PATH finds first.
class LogindBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (dbusmock_missing()) {
      missing_ = true;
      return;
    }
    folder_ = run("mktemp -d");
    folder_.pop_back();
    const std::string bus = run("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    address_ = bus.substr(0, bus.find('\n'));
    bus_pid_ = std::atoi(bus.substr(bus.find('\n') + 1).c_str());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    mock_pid_ = std::atoi(run("/usr/bin/python3 -m dbusmock --system --template logind >" +
                              folder_ + "/mock.log 2>&1 & echo $!")
                              .c_str());
    run("for i in $(seq 200); do gdbus introspect --system -d org.freedesktop.login1 -o "
        "/org/freedesktop/login1 >/dev/null 2>&1 && exit 0; sleep 0.05; done; exit 1");
    mock("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession c1 seat0 1000 user true");
    mock("/org/freedesktop/login1",
         "org.freedesktop.DBus.Mock.AddMethod org.freedesktop.login1.Manager GetSessionByPID u o "
         "'ret = \"/org/freedesktop/login1/session/c1\"'");
  }
  static void TearDownTestSuite() {
    if (mock_pid_ > 0) ::kill(mock_pid_, SIGTERM);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    if (!folder_.empty()) run("rm -rf '" + folder_ + "'");
  }
  void SetUp() override {
    if (missing_)
      GTEST_SKIP() << "python3-dbusmock or dbus-daemon is missing (scripts/install-deps)";
  }
  static std::string mock(const std::string& path, const std::string& call) {
    return run("gdbus call --system -d org.freedesktop.login1 -o " + path + " -m " + call +
               " 2>&1");
  }
  static void set_session(const char* property, const std::string& value) {
    EXPECT_EQ(
        mock("/org/freedesktop/login1/session/c1",
             std::string("org.freedesktop.DBus.Properties.Set org.freedesktop.login1.Session ") +
                 property + " '" + value + "'"),
        "()\n");
  }

  static inline bool missing_ = false;
  static inline std::string folder_, address_;
  static inline int bus_pid_ = 0, mock_pid_ = 0;
};

TEST_F(LogindBusTest, TheSessionsPropertiesDecideTheConsole) {
  using session_info::ConsoleSession;
  struct Row {
    const char* name;
    const char* active;
    const char* remote;
    const char* type;
    ConsoleSession want;
  };
  // Each row changes the session the mock answers for this process.
  const Row rows[] = {
      {"the template's own type", "<true>", "<false>", "<\"test\">", ConsoleSession::no},
      {"active local x11", "<true>", "<false>", "<\"x11\">", ConsoleSession::yes},
      {"active local wayland", "<true>", "<false>", "<\"wayland\">", ConsoleSession::yes},
      {"inactive", "<false>", "<false>", "<\"x11\">", ConsoleSession::no},
      {"remote", "<true>", "<true>", "<\"x11\">", ConsoleSession::no},
      {"a text console", "<true>", "<false>", "<\"tty\">", ConsoleSession::no},
  };
  for (const Row& row : rows) {
    set_session("Active", row.active);
    set_session("Remote", row.remote);
    set_session("Type", row.type);
    EXPECT_EQ(logind_console_session(), row.want) << row.name;
  }
  // A process in no session: logind answers with an error.
  mock("/org/freedesktop/login1",
       "org.freedesktop.DBus.Mock.AddMethod org.freedesktop.login1.Manager GetSessionByPID u o "
       "'raise dbus.exceptions.DBusException(\"no session\", "
       "name=\"org.freedesktop.login1.NoSessionForPID\")'");
  EXPECT_EQ(logind_console_session(), ConsoleSession::no) << "no session";
  mock("/org/freedesktop/login1",
       "org.freedesktop.DBus.Mock.AddMethod org.freedesktop.login1.Manager GetSessionByPID u o "
       "'ret = \"/org/freedesktop/login1/session/c1\"'");
}

TEST_F(LogindBusTest, PrepareForSleepArrivesAsSleepThenWakeOnTheRegisteringLoop) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<power::Message> seen;
  std::vector<std::thread::id> threads;
  std::shared_ptr<RunLoop> loop;
  bool registered = false;
  std::thread thread([&] {
    auto connection = logind_power([&](power::Message m, power::NotificationId) {
      std::lock_guard lock(mutex);
      seen.push_back(m);
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    });
    auto source = connection ? connection->run_loop_source() : nullptr;
    {
      std::lock_guard lock(mutex);
      loop = RunLoop::current();
      registered = source != nullptr;
      changed.notify_all();
    }
    if (!source) return;
    loop->add_source(source);
    loop->run();
    loop->remove_source(source);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return loop != nullptr; });
  }
  ASSERT_TRUE(registered);
  const std::thread::id loop_thread = thread.get_id();
  for (const char* start : {"true", "false"}) {
    EXPECT_EQ(
        mock("/org/freedesktop/login1",
             std::string("org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager "
                         "PrepareForSleep b '[<") +
                 start + ">]'"),
        "()\n");
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen.size() >= 2; });
    EXPECT_EQ(seen, (std::vector{power::Message::system_will_sleep,
                                 power::Message::system_has_powered_on}));
    for (auto id : threads) EXPECT_EQ(id, loop_thread);
  }
  loop->stop();
  thread.join();
}

}  // namespace
}  // namespace kesu::platform::linux_backend
