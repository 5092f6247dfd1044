#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/async/runtime.h"
#include "base/json/reader.h"
#include "device-agent/builtin_connectors/system_tools.h"
#include "device-agent/builtin_connectors/tests/temp_tree.h"
#include "platform/sim/sim.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;

constexpr std::string_view kDisplays =
    R"("displays":[{"id":1,"main":true,"bounds":[0,0,1440,900],"mode":[2880,1800]},)"
    R"({"id":42,"bounds":[1440,-120,1920,1080],"mode":[1920,1080]}])";

class SystemTools : public ::testing::Test {
 protected:
  SystemTools() : runtime_(std::move(*base::async::Runtime::create({.worker_threads = 2}))) {}

  // The stand-in with two displays; its opener records into the tree and ends with `exit`.
  void use_sim(const std::string& opener = "{}") {
    const std::string scenario = "{" + std::string(kDisplays) + R"(,"opener":)" + opener + "}";
    auto parsed = platform::sim::read_scenario(scenario);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(platform::sim::use(*parsed));
  }
  std::string recorder(int exit = 0) const {
    return R"({"record":")" + (tree_ / "opened.jsonl").native() + R"(","exit":)" +
           std::to_string(exit) + "}";
  }
  std::string opened() const {
    std::ifstream in(tree_ / "opened.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Outcome call(std::string tool, const std::string& arguments_json) {
    auto arguments = base::json::read_free(arguments_json);
    EXPECT_TRUE(arguments) << arguments_json;
    auto done = runtime_->block_on(
        system_tool_executor(*runtime_, std::move(tool), arguments.value_or(FreeValue::object())));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : Outcome(std::unexpect, "did not complete");
  }
  std::string text(std::string tool, const std::string& arguments_json) {
    auto outcome = call(std::move(tool), arguments_json);
    if (!outcome) return "reason: " + outcome.error();
    return outcome->value["content"][0]["text"].get<std::string>();
  }

  std::unique_ptr<base::async::Runtime> runtime_;
  testing::TempTree tree_;
};

TEST_F(SystemTools, OpenTargetChecksBeforeOpening) {
  use_sim(recorder());
  const std::string folder = tree_.root().native();
  std::filesystem::create_symlink(tree_ / "missing", tree_ / "dangling");
  const std::string long_path = "/" + std::string(2047, 'a');
  struct Case {
    std::string arguments;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"target":7})", "reason: missing or invalid string argument 'target'"},
      {R"({"target":"  "})", "target must be a valid URL or local path"},
      {R"({"target":"https://a/\tb"})", "target must be a valid URL or local path"},
      {R"({"target":"/tmp/\u0090x"})", "target must be a valid URL or local path"},
      {R"({"target":")" + long_path + R"("})", "target path does not exist: " + long_path},
      {R"({"target":")" + long_path + R"(a"})", "target must be a valid URL or local path"},
      {R"({"target":"HTTPS://example.com"})",
       "only http://, https://, or existing local file/folder paths are allowed"},
      {R"({"target":"file:///tmp"})",
       "only http://, https://, or existing local file/folder paths are allowed"},
      {R"({"target":")" + folder + R"(/dangling"})",
       "target path does not exist: " + folder + "/dangling"},
  };
  for (const auto& c : cases) EXPECT_EQ(text("open_target", c.arguments), c.answer) << c.arguments;
  EXPECT_EQ(opened(), "");  // nothing was handed to the opener
}

TEST_F(SystemTools, OpenTargetHandsUrlsAndPathsToTheOpener) {
  use_sim(recorder());
  const std::string home = tree_.root().native();
  ::setenv("HOME", home.c_str(), 1);
  auto url = call("open_target", R"({"target":" http:// "})");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->serialize(),
            R"({"content":[{"text":"opened http://","type":"text"}],"isError":false,)"
            R"("structuredContent":{"opened":"http://","url":true}})");
  auto folder = call("open_target", R"({"target":"~/"})");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->value["structuredContent"], (FreeValue{{"opened", home}, {"url", false}}));
  EXPECT_EQ(opened(), "{\"args\":[\"http://\"]}\n{\"args\":[\"" + home + "\"]}\n");
}

TEST_F(SystemTools, OpenTargetReportsTheOpenersFailures) {
  use_sim(recorder(4));
  EXPECT_EQ(text("open_target", R"({"target":"https://example.com"})"),
            "open returned non-zero status");
  use_sim(R"({"unstartable":true})");
  EXPECT_EQ(text("open_target", R"({"target":"https://example.com"})"),
            "open failed: No such file or directory (os error 2)");
}

TEST(ProcessList, ParsesPsLines) {
  const std::string output =
      "    1  1234 init\n"
      "  +22   88 kworker/0:1-events\r\n"
      "   33    9 Web Content   helper\n"
      "abc 5 not-a-pid\n"
      "4294967296 5 too-large\n"
      "   44\n"
      "   55  700\n"
      "\n"
      "-6 1 negative\n"
      "   77   12 Init-Two";
  struct Case {
    std::optional<std::string_view> filter;
    std::size_t limit;
    std::vector<ProcessEntry> entries;
  };
  const Case cases[] = {
      {std::nullopt,
       50,
       {{1, "1234 K", "init"},
        {22, "88 K", "kworker/0:1-events"},
        {33, "9 K", "Web Content helper"},
        {77, "12 K", "Init-Two"}}},
      {std::nullopt, 2, {{1, "1234 K", "init"}, {22, "88 K", "kworker/0:1-events"}}},
      {"init", 50, {{1, "1234 K", "init"}, {77, "12 K", "Init-Two"}}},
      {"content h", 50, {{33, "9 K", "Web Content helper"}}},
      {"nothing", 50, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_process_list(output, c.filter, c.limit), c.entries)
        << c.filter.value_or("-") << " " << c.limit;
  }
}

TEST_F(SystemTools, ListProcessesFindsThisProcess) {
  // This test program's own name, as the kernel keeps it (at most 15 bytes), in capitals.
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto found = call("list_processes", R"({"filter":"  )" + upper + R"(  "})");
  ASSERT_TRUE(found);
  bool self = false;
  for (const auto& p : found->value["structuredContent"]["processes"]) {
    self = self || p["pid"] == static_cast<std::uint64_t>(::getpid());
    EXPECT_EQ(p["name"], name);
  }
  EXPECT_TRUE(self) << found->serialize();

  auto one = call("list_processes", R"({"limit":0,"filter":"   "})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->value["structuredContent"]["count"], 1);
  auto none = call("list_processes", R"({"filter":"kesu-no-such-process"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->serialize(), R"({"content":[{"text":"","type":"text"}],"isError":false,)"
                               R"("structuredContent":{"count":0,"processes":[]}})");
}

TEST_F(SystemTools, SystemInfoNamesTheHost) {
  use_sim();
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* computername;
    const char* hostname;
    FreeValue expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::string(host)},
      {nullptr, "from-hostname", "from-hostname"},
      {"from-computername", "from-hostname", "from-computername"},
      {"", "from-hostname", ""},
      {"\xFF", "from-hostname", "from-hostname"},  // not valid Unicode
  };
  for (const auto& c : cases) {
    if (c.computername)
      ::setenv("COMPUTERNAME", c.computername, 1);
    else
      ::unsetenv("COMPUTERNAME");
    if (c.hostname)
      ::setenv("HOSTNAME", c.hostname, 1);
    else
      ::unsetenv("HOSTNAME");
    auto info = call("system_info", "null");
    ASSERT_TRUE(info);
    const FreeValue& s = info->value["structuredContent"];
    EXPECT_EQ(s["hostname"], c.expected);
    EXPECT_EQ(info->value["content"][0]["text"], base::json::compact(s));
    EXPECT_EQ(s["os"], "macos");
    EXPECT_EQ(s["arch"], "x86_64");
    EXPECT_GE(s["cpu_threads"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(s["monitors"].size(), 2u);
  }
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
}

TEST_F(SystemTools, MonitorsShowTheSelection) {
  use_sim();
  const std::string primary = "1: Display 1 (Primary) (2880x1800 at 0,0, scale 2.00x) [primary]";
  const std::string second = "42: Display 42 (1920x1080 at 1440,-120, scale 1.00x)";
  auto before = call("list_monitors", "{}");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->value["content"][0]["text"], primary + "\n" + second);
  EXPECT_EQ(before->value["structuredContent"]["selected_monitor_id"], nullptr);
  EXPECT_EQ(before->value["structuredContent"]["count"], 2);

  EXPECT_EQ(text("select_monitor", R"({"monitor_id":" 42 "})"),
            "capture monitor set to 42 (1920x1080 at 1440,-120)");
  auto after = call("list_monitors", "{}");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->value["content"][0]["text"], primary + "\n" + second + " [capturing]");
  EXPECT_EQ(after->value["structuredContent"]["selected_monitor_id"], "42");
  EXPECT_EQ(after->value["structuredContent"]["active_monitor"]["id"], "42");

  EXPECT_EQ(text("select_monitor", R"({"monitor_id":"1"})"),
            "capture monitor set to 1 (2880x1800 at 0,0)");
  EXPECT_EQ(text("list_monitors", "{}"), primary + " [capturing]\n" + second);
  EXPECT_EQ(text("select_monitor", R"({"monitor_id":null})"),
            "capture monitor set to 1 (2880x1800 at 0,0)");
  EXPECT_EQ(text("list_monitors", "{}"), primary + "\n" + second);

  struct Case {
    std::string arguments;
    std::string answer;
  };
  const Case refusals[] = {
      {R"({"monitor_id":"  "})", "monitor_id must be a non-empty string or null"},
      {R"({"monitor_id":5})", "monitor_id must be a string or null"},
      {R"({"monitor_id":"99"})", "unknown monitor id: 99"},
      {R"({"monitor_id":"x1"})", "unknown monitor id: x1"},
  };
  for (const auto& c : refusals) EXPECT_EQ(text("select_monitor", c.arguments), c.answer);
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
