// The launcher's folders and bundle, the session-owner lock against a real flock(1) holder, the
// prerequisites by mode and a second instance's behaviour on the platform's stand-in (alerts in
// its log), and --forget-local under the lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "launcher/ipc/reopen_socket.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/startup/single_instance.h"
#include "platform/sim/sim.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class Environment {
 public:
  ~Environment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A program run as a child process in a process group of its own, which is killed and reaped
// when the test ends.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(LauncherPaths, RuntimeFolderFallsBackToTmpFromFiftyOneBytes) {
  const std::string uid = std::to_string(::geteuid());
  const std::string suffix = "/vaxo-" + uid;
  const auto temp_of_length = [&](std::size_t joined) {  // a TMPDIR giving that joined length
    return "/" + std::string(joined - suffix.size() - 1, 't');
  };
  const struct {
    std::string temp;
    std::string expected;
  } cases[] = {
      {"", "/tmp" + suffix},
      {"/var/tmp/", "/var/tmp" + suffix},
      {temp_of_length(50), temp_of_length(50) + suffix},
      {temp_of_length(51), "/tmp" + suffix},
      {temp_of_length(200), "/tmp" + suffix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_dir_for(c.temp, ::geteuid()).native(), c.expected) << c.temp;
  }
}

TEST(LauncherPaths, FoldersFollowHomeAndAbsoluteXdgVariables) {
  Environment env;
  env.set("HOME", "/h");
  env.set("XDG_DATA_HOME", "relative/data");  // ignored
  env.set("XDG_CACHE_HOME", nullptr);
  env.set("TMPDIR", nullptr);
  auto paths = resolve_launcher_paths();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->data_dir, "/h/.local/share/VaxoTernovaClientCandidate");
  EXPECT_EQ(paths->legacy_dir, "/h/.local/share/Vaxo2");
  EXPECT_EQ(paths->update_cache, "/h/.cache/VaxoTernovaUpdateCandidate");
  EXPECT_EQ(paths->runtime_dir, "/tmp/vaxo-" + std::to_string(::geteuid()));

  env.set("XDG_DATA_HOME", "/x/data");
  env.set("XDG_CACHE_HOME", "/x/cache");
  env.set("TMPDIR", "/run/t");
  paths = resolve_launcher_paths();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->data_dir, "/x/data/VaxoTernovaClientCandidate");
  EXPECT_EQ(paths->legacy_dir, "/x/data/Vaxo2");
  EXPECT_EQ(paths->update_cache, "/x/cache/VaxoTernovaUpdateCandidate");
  EXPECT_EQ(paths->runtime_dir, "/run/t/vaxo-" + std::to_string(::geteuid()));

  env.set("HOME", nullptr);  // the XDG variables do not stand in for it
  EXPECT_EQ(resolve_launcher_paths().error(), "missing_home_directory");
}

TEST(AppBundle, ThreeParentStepsFromTheRealExecutable) {
  auto bundle = app_bundle_of("/Apps/VAXO.app/Contents/MacOS/VaxoLauncher");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->macos_dir, "/Apps/VAXO.app/Contents/MacOS");
  EXPECT_EQ(bundle->contents_dir, "/Apps/VAXO.app/Contents");
  EXPECT_EQ(bundle->app_dir, "/Apps/VAXO.app");
  EXPECT_EQ(bundle->resources_dir, "/Apps/VAXO.app/Contents/Resources");

  EXPECT_EQ(app_bundle_of("/a/b/x")->app_dir, "/");
  EXPECT_EQ(app_bundle_of("/a/x").error(), "missing_app_dir");
  EXPECT_EQ(app_bundle_of("/x").error(), "missing_contents_dir");
  EXPECT_EQ(app_bundle_of("/").error(), "missing_macos_dir");

  auto running = resolve_app_bundle();
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->macos_dir, fs::canonical("/proc/self/exe").parent_path());
}

class OwnerLock : public ::testing::Test {
 protected:
  fs::path lock_path() const { return dir_.root() / "data" / "session-owner.lock"; }
  kesu::testing::ScratchDir dir_;
};

TEST_F(OwnerLock, HeldBusyWhileAnotherProcessHoldsItAndHeldAgainAfter) {
  auto first = acquire_session_owner_lock(lock_path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<SessionOwnerLock>(*first));
  EXPECT_EQ(kesu::testing::mode_of(lock_path()), 0600u);
  EXPECT_EQ(kesu::testing::mode_of(lock_path().parent_path()), 0700u);
  // The lock belongs to the open file description: a second open in this process is refused.
  auto second = acquire_session_owner_lock(lock_path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<LockBusy>(*second));
  release_session_owner_lock(std::move(std::get<SessionOwnerLock>(*first)));

  {
    // -o: the lock stays with flock(1) itself, not with the sleep it runs.
    Child holder({"flock", "-n", "-o", lock_path().string(), "sleep", "60"});
    std::optional<LockOutcome> seen;
    for (int i = 0; i < 200; ++i) {  // until flock(1) holds it
      auto outcome = acquire_session_owner_lock(lock_path());
      ASSERT_TRUE(outcome) << outcome.error();
      if (std::holds_alternative<LockBusy>(*outcome)) {
        seen = std::move(*outcome);
        break;
      }
      release_session_owner_lock(std::move(std::get<SessionOwnerLock>(*outcome)));
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(seen.has_value()) << "flock(1) never held the lock";
  }
  auto after = acquire_session_owner_lock(lock_path());
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(std::holds_alternative<SessionOwnerLock>(*after));
}

TEST_F(OwnerLock, AnExistingFileIsReusedUnreadAndALinkIsRefusedAndKept) {
  const fs::path existing = dir_.write("data/session-owner.lock", "left by an old version");
  auto held = acquire_session_owner_lock(existing);
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(std::holds_alternative<SessionOwnerLock>(*held));
  EXPECT_EQ(kesu::testing::read_bytes(existing), "left by an old version");

  const fs::path target = dir_.write("elsewhere", "x");
  const fs::path link = dir_.root() / "linked" / "session-owner.lock";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  EXPECT_EQ(acquire_session_owner_lock(link).error(), "symlink_refused:" + link.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(kesu::testing::read_bytes(target), "x");
}

// The stand-in as the platform, its alerts logged.
class Instances : public ::testing::Test {
 protected:
  void use(const std::string& members) {
    auto scenario = platform::sim::read_scenario(
        R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"alert_log":")" +
        log().string() + "\"" + members + "}");
    ASSERT_TRUE(scenario.has_value()) << scenario.error();
    ASSERT_TRUE(platform::sim::use(*scenario).has_value());
  }
  [[nodiscard]] fs::path log() const { return dir_.root() / "alerts.jsonl"; }
  [[nodiscard]] std::string logged() const {
    return fs::exists(log()) ? kesu::testing::read_bytes(log()) : "";
  }
  kesu::testing::ScratchDir dir_;
};

constexpr char kTooOldAlert[] =
    R"({"title":"Tavren","text":"此设备需运行 macOS 13.0 (Ventura) 或更高版本，才能运行Tavren。","style":"warning","buttons":["确定"],"answer":0})"
    "\n";

TEST_F(Instances, PrerequisitesByMode) {
  if (::geteuid() == 0) {
    use(R"(,"console_session":true,"product_version":"12.6")");
    EXPECT_EQ(run_prerequisites(LaunchMode::interactive), 1633);  // root: never the console user
    EXPECT_EQ(logged(), "");
    return;
  }
  use(R"(,"console_session":false,"product_version":"12.6")");
  EXPECT_EQ(run_prerequisites(LaunchMode::interactive), 1633);
  EXPECT_EQ(logged(), "");

  use(R"(,"console_session":true,"product_version":"12.6")");
  const struct {
    LaunchMode mode;
    bool alert;
  } modes[] = {{LaunchMode::check_prerequisites, false},
               {LaunchMode::login_item, false},
               {LaunchMode::interactive, true},
               {LaunchMode::register_device, true},
               {LaunchMode::forget_local, true}};
  for (const auto& m : modes) {
    fs::remove(log());
    EXPECT_EQ(run_prerequisites(m.mode), 5100);
    EXPECT_EQ(logged(), m.alert ? kTooOldAlert : "") << static_cast<int>(m.mode);
  }
  use(R"(,"console_session":true,"product_version":"13.0")");
  EXPECT_EQ(run_prerequisites(LaunchMode::check_prerequisites), 0);
}

TEST_F(Instances, SecondInstanceMakesOneAttemptAndReturns1618) {
  use("");
  const fs::path runtime = dir_.root() / "rt";
  const std::string already =
      R"({"title":"Tavren","text":"Tavren已经在运行。请从菜单栏图标打开聊天窗口。","style":"informational","buttons":["确定"],"answer":0})"
      "\n";
  const std::string quit_first =
      R"({"title":"Tavren","text":"Tavren已在运行。更改设备登记前，请先退出当前客户端。","style":"informational","buttons":["确定"],"answer":0})"
      "\n";

  // A running launcher of this very executable answers "ok": nothing is shown.
  std::atomic<int> shown{0};
  auto server =
      start_reopen_server(runtime, {.activate_chat = [&] { ++shown; }, .install_request = nullptr});
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(second_instance(LaunchMode::interactive, runtime), 1618);
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(shown.load(), 1);
  const struct {
    LaunchMode mode;
    std::string alert;
  } others[] = {{LaunchMode::login_item, ""},
                {LaunchMode::register_device, quit_first},
                {LaunchMode::forget_local, quit_first}};
  for (const auto& o : others) {
    fs::remove(log());
    EXPECT_EQ(second_instance(o.mode, runtime), 1618);
    EXPECT_EQ(logged(), o.alert);
  }
  EXPECT_EQ(shown.load(), 1);
  server->stop();
  server->wait();

  // Nobody listening.
  fs::remove(log());
  EXPECT_EQ(second_instance(LaunchMode::interactive, runtime), 1618);
  EXPECT_EQ(logged(), already);
}

TEST_F(Instances, ForgetLocalDeletesOnlyOnYesAndNothingWhileAnotherInstanceRuns) {
  const fs::path data = dir_.root() / "data";
  const auto place = [&] {
    for (const char* name : {"enrollment.enc", "device.json", "shell.json", "keep.jsonl"}) {
      dir_.write(std::string("data/") + name, "x");
    }
  };
  const std::vector<std::string> kept = {"keep.jsonl", "session-owner.lock"};

  use(R"(,"alert_answers":[1])");  // "取消"
  place();
  EXPECT_EQ(forget_local_under_lock(data, dir_.root() / "rt"), 0);
  EXPECT_EQ(kesu::testing::names_in(data).size(), 5u);

  use(R"(,"alert_answers":[0])");  // "确定"
  EXPECT_EQ(forget_local_under_lock(data, dir_.root() / "rt"), 0);
  EXPECT_EQ(kesu::testing::names_in(data), kept);

  place();
  use(R"(,"alert_answers":[0])");
  auto other = acquire_session_owner_lock(data / "session-owner.lock");
  ASSERT_TRUE(other && std::holds_alternative<SessionOwnerLock>(*other));
  fs::remove(log());
  EXPECT_EQ(forget_local_under_lock(data, dir_.root() / "rt"), 1618);
  EXPECT_EQ(kesu::testing::names_in(data).size(), 5u);
  EXPECT_NE(logged().find("请先退出当前客户端"), std::string::npos);
}

}  // namespace
}  // namespace kesu::launcher
