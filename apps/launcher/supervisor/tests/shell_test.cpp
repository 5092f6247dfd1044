// Shell supervision with a shell script standing in for the desktop shell: what each start
// passes, the chat shown instead of a second start, the check of the executable against the
// session server's digest, what each kind of stop settles with, and the quit decisions.
#include "launcher/supervisor/shell.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "launcher/files/tests/scratch_dir.h"
#include "launcher/supervisor/lifetime_log.h"
#include "launcher/supervisor/quit.h"

namespace kesu::launcher {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// $2 is the path of shell.json in the data folder. Each run appends its arguments and its
// KESU_ variables to "runs", then plays "plan".
constexpr const char* kShell = R"sh(#!/bin/sh
dir=$(dirname "$2")
echo "$* | sock=${KESU_SESSION_SOCK:+set} nonce=${KESU_SESSION_NONCE:-} token=${KESU_APP_TOKEN:-}" >> "$dir/runs"
. "$dir/plan"
)sh";

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.data_dir = dir_.root() / "data";
    paths_.legacy_dir = dir_.root() / "legacy";
    paths_.runtime_dir = dir_.root() / "run";
    fs::create_directories(paths_.data_dir);
    shell_ = dir_.root() / "shell.sh";
    std::ofstream(shell_) << kShell;
    fs::permissions(shell_, fs::perms::owner_all);
    supervisor_ = Supervisor::create(paths_, nullptr, nullptr, StopLimits{300ms, 300ms});
    launch_ = ShellLaunch{.executable = shell_,
                          .first_start = std::make_shared<std::atomic<bool>>(true),
                          .decode = stored_in_clear,
                          .server = nullptr,
                          .development = false};
    plan("while :; do sleep 0.05; done\n");
  }

  void plan(std::string_view script) { std::ofstream(paths_.data_dir / "plan") << script; }
  std::vector<std::string> runs() const { return read_lines(paths_.data_dir / "runs"); }

  // Until the shell state is `state`, at most 10 s.
  void wait_for_state(ChildState state) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      if (supervisor_->shell_view().state == state) return;
    }
    ADD_FAILURE() << "the shell never reached the state";
  }
  // Until the script has recorded `count` runs.
  void wait_for_runs(std::size_t count) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      if (runs().size() >= count) return;
    }
    ADD_FAILURE() << "never " << count << " runs";
  }
  std::vector<Document> events() const {
    std::vector<Document> out;
    for (const auto& line : read_lines(paths_.data_dir / kLifetimeLog)) {
      out.push_back(parse_document(line).value());
    }
    return out;
  }

  ScratchDir dir_;
  LauncherPaths paths_;
  fs::path shell_;
  std::shared_ptr<Supervisor> supervisor_;
  ShellLaunch launch_;
};

TEST_F(ShellTest, FirstStartOmitsShowChatASecondShowsTheChatALaterOnePassesIt) {
  std::vector<bool> observed;
  supervisor_->set_shell_observer([&](bool running) { observed.push_back(running); });
  const std::string config = (paths_.data_dir / "shell.json").native();

  EXPECT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::started);
  wait_for_runs(1);
  EXPECT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::chat_shown);
  const pid_t pid = supervisor_->shell_view().pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  wait_for_state(ChildState::none);
  std::this_thread::sleep_for(100ms);  // the waiter records the end after the state
  EXPECT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::started);
  wait_for_runs(2);
  (void)stop_shell(*supervisor_);

  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "--config " + config + " | sock= nonce= token=",
                        "--config " + config + " --show-chat | sock= nonce= token="}));
  const auto lines = events();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(find_text_member(lines[0], "operation"), "shell_started");
  EXPECT_EQ(find_text_member(lines[1], "operation"), "shell_exited");
  // Killed by a signal: recorded with exit code -1.
  EXPECT_EQ(lines[1]["exit_code"], -1);
  EXPECT_EQ(lines[1]["pid"], pid);
  EXPECT_EQ(observed, (std::vector<bool>{true, false, true, false}));
}

TEST_F(ShellTest, AppTokenComesFromTheRecordOnlyWithoutSessionServer) {
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no file
    bool development;
    std::string expected;
  };
  const std::string config = (paths_.data_dir / "shell.json").native();
  const Case cases[] = {
      {"no record", std::nullopt, false, "--config " + config + " | sock= nonce= token="},
      {"token", R"({"user_token":"app-123"})", false,
       "--config " + config + " --show-chat | sock= nonce= token=app-123"},
      {"token not text", R"({"user_token":5})", true,
       "--config " + config + " --allow-loopback-development --show-chat | sock= nonce= token="},
      {"not an object", R"(["user_token"])", false,
       "--config " + config + " --show-chat | sock= nonce= token="},
  };
  std::size_t run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(paths_.data_dir / "enrollment.enc");
    if (c.record) std::ofstream(paths_.data_dir / "enrollment.enc") << *c.record;
    launch_.development = c.development;
    ASSERT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::started);
    wait_for_runs(++run);
    (void)stop_shell(*supervisor_);
    EXPECT_EQ(runs().back(), c.expected);
  }
}

TEST_F(ShellTest, WithSessionServerTheShellGetsTheSocketAndMustBeUnchanged) {
  auto server = start_session_server(paths_.runtime_dir, shell_, {}, nullptr);
  ASSERT_TRUE(server) << server.error();
  launch_.server = *server;
  std::ofstream(paths_.data_dir / "enrollment.enc") << R"({"user_token":"app-123"})";

  ASSERT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::started);
  wait_for_runs(1);
  EXPECT_EQ(runs().back(), "--config " + (paths_.data_dir / "shell.json").native() +
                               " | sock=set nonce=" + std::string((*server)->nonce()) + " token=");
  (void)stop_shell(*supervisor_);

  // Replaced by a copy with one more byte (a new file, as an update would leave it).
  const fs::path changed = dir_.root() / "changed.sh";
  std::ofstream(changed) << kShell << "\n";
  fs::permissions(changed, fs::perms::owner_all);
  fs::rename(changed, shell_);
  EXPECT_EQ(start_or_show_shell(*supervisor_, launch_).error(), "shell_binary_hash_changed");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs().size(), 1U);
  EXPECT_EQ(supervisor_->shell_view().state, ChildState::none);
  (*server)->stop();
}

TEST_F(ShellTest, SpawnFailureIsReported) {
  launch_.executable = dir_.root() / "missing";
  const auto started = start_or_show_shell(*supervisor_, launch_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("spawn_shell_failed:")) << started.error();
  EXPECT_TRUE(events().empty());
}

// Without a subscribed connection the stop sends SIGTERM at once; what the shell does with it
// decides the outcome.
TEST_F(ShellTest, StopOutcomes) {
  struct Case {
    const char* name;
    std::string plan;
    bool exit_code_present;
    int exit_code;
    bool forced;
  };
  // Each plan marks "armed" once its trap is set: a SIGTERM before that would meet the default.
  const Case cases[] = {
      {"exits 0 on SIGTERM", "trap 'exit 0' TERM\n", true, 0, false},
      {"exits 5 on SIGTERM", "trap 'exit 5' TERM\n", true, 5, false},
      {"ended by SIGTERM", "", false, -1, false},
      {"ignores SIGTERM: killed", "trap '' TERM\n", false, -1, true},
  };
  const fs::path armed = paths_.data_dir / "armed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan(c.plan + "echo >> \"$dir/armed\"\nwhile :; do sleep 0.05; done\n");
    const std::size_t before = read_lines(armed).size();
    ASSERT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::started);
    for (auto end = std::chrono::steady_clock::now() + 10s;
         read_lines(armed).size() <= before && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(read_lines(armed).size(), before) << "the plan never armed";
    const pid_t pid = supervisor_->shell_view().pid;
    const ChildOutcome outcome = stop_shell(*supervisor_);
    EXPECT_EQ(outcome,
              (ChildOutcome{std::nullopt, c.exit_code_present, c.exit_code, true, c.forced}));
    const Document last = events().back();
    EXPECT_EQ(find_text_member(last, "operation"), "shell_stop_settled");
    EXPECT_EQ(last["pid"], pid);
    EXPECT_EQ(last["forced"], c.forced);
    EXPECT_EQ(supervisor_->shell_view().state, ChildState::none);
  }
}

TEST_F(ShellTest, StopWithoutShellGivesTheLastEnd) {
  EXPECT_EQ(stop_shell(*supervisor_), (ChildOutcome{std::nullopt, true, 0, true, false}));
  plan("exit 3\n");
  ASSERT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::started);
  wait_for_state(ChildState::none);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stop_shell(*supervisor_), (ChildOutcome{std::nullopt, true, 3, true, false}));
  EXPECT_EQ(events().back()["pid"], 0);
}

TEST(QuitDecisions, AgentAndShellOutcomes) {
  struct Case {
    const char* name;
    ChildOutcome outcome;
    bool update_required;
    bool agent_allows;
    bool shell_allows;
  };
  const Case cases[] = {
      {"exit 0", {std::nullopt, true, 0, true, false}, false, true, true},
      {"exit 1", {std::nullopt, true, 1, true, false}, false, false, false},
      {"exit 1, update required", {std::nullopt, true, 1, true, false}, true, true, false},
      {"signal, update required", {std::nullopt, false, 0, true, false}, true, true, false},
      {"signal", {std::nullopt, false, 0, true, false}, false, false, false},
      {"forced", {std::nullopt, false, 0, true, true}, true, false, false},
      {"not ended", {}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_stop_allows_install(c.outcome, c.update_required), c.agent_allows);
    EXPECT_EQ(shell_stop_allows_install(c.outcome), c.shell_allows);
  }
}

TEST_F(ShellTest, QuitForInstall) {
  auto busy = std::make_shared<std::atomic<bool>>(true);
  int terminations = 0;
  const QuitControl quit{supervisor_, busy, [&] { ++terminations; }};
  // A quit in progress: refused at once, nothing stopped.
  EXPECT_FALSE(quit_for_install(quit));
  EXPECT_TRUE(events().empty());

  // A shell ended by SIGTERM has no exit code: refused, busy cleared, the shell stays stopped.
  busy->store(false);
  ASSERT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::started);
  wait_for_runs(1);
  EXPECT_FALSE(quit_for_install(quit));
  EXPECT_FALSE(busy->load());
  EXPECT_EQ(supervisor_->shell_view().state, ChildState::none);

  // No agent ever ran (its last end counts as 0), the shell ends with 0: on the way out.
  plan("trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n");
  ASSERT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::started);
  wait_for_runs(2);
  EXPECT_TRUE(quit_for_install(quit));
  EXPECT_TRUE(busy->load());
  EXPECT_EQ(terminations, 1);
  std::vector<std::string> operations;
  for (const auto& e : events()) operations.emplace_back(*find_text_member(e, "operation"));
  EXPECT_EQ(std::ranges::count(operations, "device_stop_settled"), 2);
  EXPECT_EQ(operations.back(), "shell_stop_settled");
}

TEST_F(ShellTest, StopWorkerClearsBusyUnlessItQuits) {
  struct Case {
    bool quit;
    int terminations;
    bool busy_after;
    int refreshes;
  };
  for (const Case c : {Case{false, 0, false, 1}, Case{true, 1, true, 0}}) {
    SCOPED_TRACE(c.quit);
    auto busy = std::make_shared<std::atomic<bool>>(true);
    int terminations = 0, refreshes = 0;
    run_stop_worker(QuitControl{supervisor_, busy, [&] { ++terminations; }}, c.quit,
                    [&] { ++refreshes; });
    EXPECT_EQ(terminations, c.terminations);
    EXPECT_EQ(busy->load(), c.busy_after);
    EXPECT_EQ(refreshes, c.refreshes);
  }
}

// Ctrl-C (or kill, or a closed terminal) ends the launcher the way the menu's quit does,
// instead of leaving its children behind.
TEST_F(ShellTest, AQuitSignalTakesTheMenuQuitPath) {
  plan("trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n");
  ASSERT_EQ(start_or_show_shell(*supervisor_, launch_), ShellStart::started);
  wait_for_runs(1);
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(quit_on_signals(QuitControl{supervisor_, busy, [ended] { ended->set_value(); }}, {}));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(ended->get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(busy->load());
  EXPECT_EQ(supervisor_->shell_view().state, ChildState::none);
  std::vector<std::string> operations;
  for (const auto& e : events()) operations.emplace_back(*find_text_member(e, "operation"));
  EXPECT_EQ(std::ranges::count(operations, "device_stop_settled"), 1);
  EXPECT_EQ(operations.back(), "shell_stop_settled");
}

}  // namespace
}  // namespace kesu::launcher
