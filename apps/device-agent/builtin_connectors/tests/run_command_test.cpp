#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/async/runtime.h"
#include "base/json/reader.h"
#include "device-agent/builtin_connectors/system_tools.h"
#include "device-agent/process/tests/processes.h"
#include "device-agent/builtin_connectors/tests/temp_tree.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;
using namespace std::chrono_literals;

class RunCommand : public ::testing::Test {
 protected:
  RunCommand() : runtime_(std::move(*base::async::Runtime::create({.worker_threads = 2}))) {}

  Outcome call(const std::string& arguments_json) {
    auto arguments = base::json::read_free(arguments_json);
    EXPECT_TRUE(arguments) << arguments_json;
    auto done = runtime_->block_on(
        system_tool_executor(*runtime_, "run_command", arguments.value_or(FreeValue::object())));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : Outcome(std::unexpect, "did not complete");
  }
  // The result's text, or "reason: " and the reason.
  std::string text(const std::string& arguments_json) {
    auto outcome = call(arguments_json);
    if (!outcome) return "reason: " + outcome.error();
    return outcome->value["content"][0]["text"].get<std::string>();
  }
  static FreeValue sh(const std::string& script) {
    return FreeValue{{"command", "sh"}, {"args", {"-c", script}}};
  }

  std::unique_ptr<base::async::Runtime> runtime_;
  testing::TempTree tree_;
};

TEST_F(RunCommand, RefusesBadArguments) {
  const std::string file = tree_.write("f.txt", "x").native();
  struct Case {
    std::string arguments;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"command":5})", "reason: missing or invalid string argument 'command'"},
      {R"([])", "reason: missing or invalid string argument 'command'"},
      {R"({"command":" \u3000 "})", "command must be a non-empty string"},
      {R"({"command":"ec\u0000ho"})", "command must be a non-empty string"},
      {R"({"command":"echo","args":"hi"})", "args must be an array of strings"},
      {R"({"command":"echo","args":{"a":"b"}})", "args must be an array of strings"},
      {R"({"command":"echo","args":["a",1,"\u0000"]})", "args must be an array of strings"},
      {R"({"command":"echo","args":["a","b\u0000",1]})", "args must not contain NUL bytes"},
      {R"({"command":"echo","cwd":")" + file + R"("})",
       "cwd is not an existing directory: " + file},
      {R"({"command":"echo","cwd":"/no/such/folder"})",
       "cwd is not an existing directory: /no/such/folder"},
      {R"({"command":"kesu-no-such-program"})",
       "failed to spawn 'kesu-no-such-program': No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.arguments), c.answer) << c.arguments;
}

TEST_F(RunCommand, ComposesTheResultText) {
  struct Case {
    std::string script;
    std::string text;
    bool is_error;
  };
  const Case cases[] = {
      {"echo hi", "exit_code: 0\nhi", false},
      {"exit 3", "exit_code: 3", true},
      {"echo oops >&2; exit 1", "exit_code: 1\n[stderr]\noops", true},
      {"printf out; printf err >&2", "exit_code: 0\nout\n[stderr]\nerr", false},
      {"printf ' \\n\\t\\n'", "exit_code: 0", false},
      {"printf '  lead'", "exit_code: 0\n  lead", false},
      {"echo partial; kill -9 $$", "partial", true},
      {"printf '\\377x'", "exit_code: 0\n\xEF\xBF\xBDx", false},
  };
  for (const auto& c : cases) {
    auto outcome = runtime_->block_on(system_tool_executor(*runtime_, "run_command", sh(c.script)));
    ASSERT_TRUE(outcome && *outcome) << c.script;
    const FreeValue& result = (*outcome)->value;
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.script;
    EXPECT_EQ(result["isError"], c.is_error) << c.script;
    EXPECT_TRUE(result.contains("structuredContent")) << c.script;
  }
}

TEST_F(RunCommand, StructuredContentOfSuccessAndSignal) {
  auto ok = call(R"({"command":"  echo  ","args":["hi"]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->serialize(),
            R"({"content":[{"text":"exit_code: 0\nhi","type":"text"}],"isError":false,)"
            R"("structuredContent":{"command":"echo","exit_code":0,"stderr":"","stdout":"hi\n",)"
            R"("timed_out":false,"truncated":false}})");
  auto killed =
      runtime_->block_on(system_tool_executor(*runtime_, "run_command", sh("kill -9 $$")));
  ASSERT_TRUE(killed && *killed);
  EXPECT_EQ((*killed)->value["structuredContent"]["exit_code"], nullptr);
  EXPECT_EQ((*killed)->value["content"][0]["text"], "");
}

TEST_F(RunCommand, ArgumentsAndFolderReachTheProgram) {
  EXPECT_EQ(text(R"({"command":"sh","args":["-c","printf '%s|' \"$@\"","x","","b"]})"),
            "exit_code: 0\n|b|");
  EXPECT_EQ(text(R"({"command":"pwd","args":null,"cwd":")" + tree_.root().native() + R"("})"),
            "exit_code: 0\n" + std::filesystem::canonical(tree_.root()).native());
  EXPECT_EQ(text(R"({"command":"true","cwd":"   "})"), "exit_code: 0");
  // A relative program with "/" is found from the working folder.
  tree_.write("tool.sh", "#!/bin/sh\necho from-tool\n");
  std::filesystem::permissions(tree_ / "tool.sh", std::filesystem::perms::owner_all);
  EXPECT_EQ(text(R"({"command":"./tool.sh","cwd":")" + tree_.root().native() + R"("})"),
            "exit_code: 0\nfrom-tool");
}

TEST_F(RunCommand, CapsEachStreamAt128KiB) {
  auto exact = runtime_->block_on(
      system_tool_executor(*runtime_, "run_command", sh("head -c 131072 /dev/zero | tr '\\0' a")));
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->value["structuredContent"]["stdout"].get<std::string>().size(), 131072u);
  EXPECT_EQ((*exact)->value["structuredContent"]["truncated"], false);
  auto over = runtime_->block_on(system_tool_executor(
      *runtime_, "run_command", sh("head -c 200000 /dev/zero | tr '\\0' a >&2")));
  ASSERT_TRUE(over && *over);
  EXPECT_EQ((*over)->value["structuredContent"]["stderr"].get<std::string>(),
            std::string(131072, 'a'));
  EXPECT_EQ((*over)->value["structuredContent"]["truncated"], true);
}

TEST_F(RunCommand, TimeLimitKillsTheWholeGroup) {
  // timeout 0 counts as 1 second. The shell prints its group's id before it waits.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = call(R"({"command":"sh","args":["-c","echo $$; sleep 100 & sleep 100"],)"
                      R"("timeout_seconds":0})");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome);
  const FreeValue& structured = outcome->value["structuredContent"];
  const std::string out = structured["stdout"].get<std::string>();
  ASSERT_TRUE(out.ends_with('\n'));
  EXPECT_EQ(outcome->value["content"][0]["text"],
            "command timed out after 1s\n" + out.substr(0, out.size() - 1));
  EXPECT_EQ(outcome->value["isError"], true);
  EXPECT_EQ(structured["timed_out"], true);
  EXPECT_EQ(structured["exit_code"], nullptr);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  const pid_t group = std::stoi(structured["stdout"].get<std::string>());
  EXPECT_TRUE(process::testing::group_ends_within(group, 5s));
}

TEST_F(RunCommand, OutputHeldByALeftoverIsGivenUpAfterTwoSeconds) {
  const auto started = std::chrono::steady_clock::now();
  auto outcome = runtime_->block_on(
      system_tool_executor(*runtime_, "run_command", sh("sleep 4 2>/dev/null & echo started")));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->value["content"][0]["text"], "exit_code: 0");
  EXPECT_EQ((*outcome)->value["structuredContent"]["stdout"], "");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
}

TEST_F(RunCommand, AnAbandonedCallKillsItsProgram) {
  const auto marker = tree_ / "pid";
  const std::string arguments = R"({"command":"sh","args":["-c","echo $$ > )" + marker.native() +
                                R"(.tmp; mv )" + marker.native() + R"(.tmp )" + marker.native() +
                                R"(; exec sleep 100"]})";
  auto task = runtime_->spawn(
      system_tool_executor(*runtime_, "run_command", *base::json::read_free(arguments)));
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream in(marker);
    if (!(in >> pid)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(pid, 0);
  task.abort();
  EXPECT_FALSE(task.blocking_join());
  EXPECT_TRUE(process::testing::group_ends_within(pid, 5s));
}

TEST_F(RunCommand, UnknownSystemToolIsAReason) {
  auto done =
      runtime_->block_on(system_tool_executor(*runtime_, "Run_command", FreeValue::object()));
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error(), "unknown system tool 'Run_command'");
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
