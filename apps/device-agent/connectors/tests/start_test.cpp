// Starting connectors: the failures before any process, built-in connectors, the program search,
// the environment, and standard-stream connectors played by a shell script: the handshake with
// paging, the listed tools, handshake failures with the standard-error tail, requests, the end
// of the output, and the end of the process group when the connector is released or its start
// abandoned.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/reader.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/builtin_connectors/descriptors.h"
#include "device-agent/connectors/start.h"
#include "device-agent/run/exit.h"
#include "support.h"

namespace kesu::device_agent::connectors {
namespace {

namespace fs = std::filesystem;
namespace async = base::async;
using namespace std::chrono_literals;

using test::kFakeServer;
using test::parsed;

class Start : public ::testing::Test {
 protected:
  ConnectorConfig fake(const std::string& mode) {
    ConnectorConfig c;
    c.plugin_id = "t.fake";
    c.name = "x";
    c.spec.transport = "stdio";
    c.spec.command = "/bin/sh";
    c.spec.args = {kFakeServer, mode};
    c.plugin_dir = dir.root();
    return c;
  }
  StartOutcome start(const ConnectorConfig& config, StartTimes times = {}) {
    auto started = rt->block_on(
        start_connector(*rt, config, network::subscribe_network_changes(nullptr), times));
    EXPECT_TRUE(started);
    return started ? std::move(*started) : std::unexpected(ConnectorStartFailure{"aborted"});
  }
  RpcOutcome request(ConnectorTransport& transport, std::string method, json::FreeValue params) {
    auto outcome = rt->block_on(connector_request(transport, std::move(method), std::move(params)));
    EXPECT_TRUE(outcome);
    return outcome ? std::move(*outcome) : std::unexpected(std::string("aborted"));
  }
  // The server writes its pid and a line feed; a file without the line feed is still being
  // written (a loaded machine read it empty).
  pid_t pid_in(std::string_view name) {
    const auto path = dir / name;
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
      text = testing::read_bytes(path);
      if (!text.empty() && text.back() == '\n') break;
      std::this_thread::sleep_for(10ms);
    }
    return static_cast<pid_t>(std::atoi(text.c_str()));
  }
  std::vector<std::string> logged_requests() {
    std::vector<std::string> lines;
    std::ifstream in(dir / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::unique_ptr<async::Runtime> rt = test::make_runtime();
  testing::ScratchDir dir;
};

TEST_F(Start, FailuresBeforeAnyProcess) {
  struct Case {
    std::string transport;
    std::optional<std::string> url, command;
    ConnectorStartFailure failure;
  };
  const Case cases[] = {
      {"HTTP", "https://example.com/mcp", {}, {"connector_transport_unknown"}},
      {"sse", "https://example.com/mcp", {}, {"connector_transport_unknown"}},
      {"builtin", {}, {}, {"builtin_connector_unknown", std::nullopt, true}},
      {"builtin", {}, "Clipboard", {"builtin_connector_unknown", std::nullopt, true}},
      {"http", "http://127.0.0.1:1/mcp", {}, {"connector_url_invalid"}},
      {"http", "HTTPS://example.com/mcp", {}, {"connector_url_invalid"}},
      {"http", {}, {}, {"connector_url_invalid"}},
      {"stdio", {}, {}, {"connector_command_missing"}},
      {"stdio", {}, "builtin:nope", {"connector_program_not_found"}},
      {"stdio", {}, "filesystem-kesu-test-absent", {"connector_program_not_found"}},
      {"stdio", {}, "./missing", {"connector_program_not_found"}},
  };
  for (const auto& c : cases) {
    ConnectorConfig config;
    config.plugin_id = "p";
    config.name = "p";
    config.spec.transport = c.transport;
    config.spec.url = c.url;
    config.spec.command = c.command;
    config.plugin_dir = dir.root();
    auto started = start(config);
    ASSERT_FALSE(started) << c.transport;
    EXPECT_EQ(started.error(), c.failure)
        << c.transport << " " << c.url.value_or("") << c.command.value_or("");
  }
}

TEST_F(Start, BuiltinConnectorsOfferTheirDescriptors) {
  ConnectorConfig config;
  config.plugin_id = "vaxo.market";
  config.name = "shop";
  config.spec.transport = "builtin";
  config.spec.command = "builtin:market";
  auto started = start(config);
  ASSERT_TRUE(started);
  const auto descriptors = builtin_connectors::market_tool_descriptors();
  ASSERT_EQ(started->tools.size(), descriptors.size());
  EXPECT_EQ(started->tools[0].name, "shop." + descriptors[0].name);
  EXPECT_EQ(started->tools[0].input_schema, descriptors[0].input_schema);
  EXPECT_EQ(started->tool_names.at("shop.search_plugins"), "search_plugins");

  auto& transport = *started->transport;
  EXPECT_EQ(request(transport, "tools/list", json::FreeValue::object()),
            RpcOutcome(std::unexpected("builtin_method_unsupported")));
  EXPECT_EQ(request(transport, "tools/call", parsed(R"({"arguments":{}})")),
            RpcOutcome(std::unexpected("builtin_tool_name_missing")));
  EXPECT_EQ(request(transport, "tools/call", parsed(R"({"name":"nope"})")),
            RpcOutcome(std::unexpected("unknown market tool 'nope'")));
  // Without arguments the tool runs with {} (and says what it misses).
  EXPECT_EQ(request(transport, "tools/call", parsed(R"({"name":"search_plugins"})")),
            RpcOutcome(std::unexpected("missing or invalid string argument 'query'")));
  auto searched = request(transport, "tools/call",
                          parsed(R"({"name":"search_plugins","arguments":{"query":"mail"}})"));
  ASSERT_TRUE(searched) << searched.error();
  EXPECT_TRUE(searched->contains("content"));
}

TEST(SearchDirectories, PathEntriesThenTheTwoExtras) {
  using Dirs = std::vector<std::string>;
  EXPECT_EQ(search_directories(std::nullopt), (Dirs{"/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(search_directories("/usr/bin::bin:/opt/homebrew/bin/:"),
            (Dirs{"/usr/bin", "bin", "/opt/homebrew/bin/", "/usr/local/bin"}));
  EXPECT_EQ(search_directories("/usr/local//bin:/opt/./homebrew/bin"),
            (Dirs{"/usr/local//bin", "/opt/./homebrew/bin"}));
  EXPECT_EQ(search_directories(""), (Dirs{"/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST(ResolveProgram, CandidatesTestedWhereTheProgramRuns) {
  testing::ScratchDir dir;
  const auto plugin = dir / "plugin";
  dir.write("plugin/bin/server", "#!/bin/sh\n");
  fs::permissions(plugin / "bin/server", fs::perms::owner_all);
  dir.write("plugin/data", "x");  // no execute bit
  fs::create_directories(plugin / "tool");
  fs::create_symlink(plugin / "bin/server", plugin / "link");
  const std::vector<std::string> path{"bin", plugin.native()};
  auto same = [](const std::optional<fs::path>& found, const fs::path& expected) {
    return found && found->is_absolute() && fs::equivalent(*found, expected);
  };
  // The agent's own folder is not the plugin's: relative names are taken in the plugin's.
  ASSERT_NE(fs::current_path(), plugin);
  EXPECT_TRUE(same(resolve_program("bin/server", path, plugin), plugin / "bin/server"));
  EXPECT_TRUE(same(resolve_program("./bin/server", path, plugin), plugin / "bin/server"));
  EXPECT_TRUE(same(resolve_program("server", path, plugin), plugin / "bin/server"));
  EXPECT_TRUE(same(resolve_program("link", path, plugin), plugin / "link"));
  EXPECT_TRUE(same(resolve_program((plugin / "bin/server").native(), {}, dir / "elsewhere"),
                   plugin / "bin/server"));
  for (auto command : {"data", "tool", "", "bin/missing", "./data"})
    EXPECT_FALSE(resolve_program(command, path, plugin)) << command;
}

TEST(ConnectorEnvironment, ScrubbedByNameWithSecretsAndPath) {
  const std::pair<const char*, bool> variables[] = {
      {"openai_api_key", true}, {"MY_TOKEN", true},
      {"JWT_", true},           {"KESU_DEVICE_TOKEN", true},
      {"Vaxo_x", true},         {"X_PRIVATE_KEY", true},
      {"a_secret", true},       {"TOKEN", false},
      {"MY_TOKENS", false},     {"KESU", false},
      {"HOME_X", false},
  };
  for (const auto& [name, scrubbed] : variables) {
    EXPECT_EQ(is_scrubbed_variable(name), scrubbed) << name;
    ::setenv(name, "agent-value", 1);
  }
  ConnectorConfig config;
  config.spec.secrets = {{"API", std::nullopt, "GITHUB_TOKEN", "Bearer "},
                         {"MISSING", std::nullopt, "MISSING_VAR", std::nullopt},
                         {"API", "x-api-key", std::nullopt, std::nullopt}};
  config.secrets.emplace("API", base::SecretString::from("v1"));
  std::map<std::string, std::string> environment;
  for (const auto& entry : connector_environment(config, {"/a", "b"})) {
    const auto text = entry.view();
    environment.emplace(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
  }
  for (const auto& [name, scrubbed] : variables) {
    EXPECT_EQ(environment.contains(name), !scrubbed) << name;
    ::unsetenv(name);
  }
  EXPECT_EQ(environment["GITHUB_TOKEN"], "Bearer v1");
  EXPECT_FALSE(environment.contains("MISSING_VAR"));
  EXPECT_EQ(environment["PATH"], "/a:b");
}

TEST_F(Start, HandshakeListsEveryPageUpToAHundred) {
  auto started = start(fake("pages"));
  ASSERT_TRUE(started) << started.error().reason;
  ASSERT_EQ(started->tools.size(), 100u);
  EXPECT_EQ(started->tools[99].name, "x.t100");
  const auto lines = logged_requests();
  ASSERT_EQ(lines.size(), 102u);  // initialize, initialized, 100 pages
  EXPECT_EQ(lines[0].substr(lines[0].find(",\"jsonrpc")),
            R"(,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"vaxo","version":"0.4.32"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_TRUE(lines[2].ends_with(R"("method":"tools/list","params":{}})")) << lines[2];
  EXPECT_TRUE(lines[101].ends_with(R"("method":"tools/list","params":{"cursor":"c99"}})"))
      << lines[101];
}

TEST_F(Start, ListedToolsBecomeAppTools) {
  dir.write("tools.json",
            R"([1,"x",{"name":5},{"description":"no name"},{"name":"a"},)"
            R"({"name":"b","description":7,"inputSchema":null},)"
            R"({"name":"c","description":"C","inputSchema":{"type":"object","properties":{}}},)"
            R"({"name":"a","description":"second a","inputSchema":[]}])");
  auto started = start(fake("tools"));
  ASSERT_TRUE(started) << started.error().reason;
  std::vector<std::string> tools;
  for (const auto& tool : started->tools) {
    std::string line;
    ASSERT_TRUE(tool.serialize(line));
    tools.push_back(line);
  }
  EXPECT_EQ(
      tools,
      (std::vector<std::string>{
          R"({"name":"x.a","description":"","input_schema":{"type":"object"}})",
          R"({"name":"x.b","description":"","input_schema":null})",
          R"({"name":"x.c","description":"C","input_schema":{"properties":{},"type":"object"}})",
          R"({"name":"x.a","description":"second a","input_schema":[]})"}));
  EXPECT_EQ(started->tool_names,
            (std::map<std::string, std::string>{{"x.a", "a"}, {"x.b", "b"}, {"x.c", "c"}}));
  EXPECT_EQ(request(*started->transport, "tools/call", parsed(R"({"name":"a","arguments":{}})")),
            RpcOutcome(parsed(R"({"content":[{"text":"called","type":"text"}]})")));
}

TEST_F(Start, HandshakeFailuresCarryTheTail) {
  auto config = fake("exit");
  config.spec.secrets = {{"API_TOKEN", std::nullopt, "API_TOKEN", std::nullopt}};
  config.secrets.emplace("API_TOKEN", base::SecretString::from("S3CRET-VALUE"));
  ::setenv("KESU_DEVICE_TOKEN", "device-token", 1);
  ::setenv("TEST_API_KEY", "agent-key", 1);
  test::CapturedStderr captured;
  const auto begin = std::chrono::steady_clock::now();
  auto exited = start(config);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  const auto echoed = captured.take();
  ::unsetenv("KESU_DEVICE_TOKEN");
  ::unsetenv("TEST_API_KEY");
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), (ConnectorStartFailure{"connector_closed", "token=[REDACTED]"}));
  EXPECT_EQ(echoed, R"({"connector":"t.fake","event":"connector_stderr","line":"token=[REDACTED]"})"
                    "\n");
  const auto environment = testing::read_bytes(dir / "env.txt");
  EXPECT_NE(environment.find("API_TOKEN=S3CRET-VALUE\n"), std::string::npos);
  EXPECT_EQ(environment.find("KESU_DEVICE_TOKEN"), std::string::npos);
  EXPECT_EQ(environment.find("TEST_API_KEY"), std::string::npos);

  auto refused = start(fake("error"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ConnectorStartFailure{"application_error: no thanks"}));

  std::optional<test::CapturedStderr> quiet(std::in_place);
  auto silent = start(fake("silent"), {.handshake = 300ms});
  quiet.reset();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), (ConnectorStartFailure{"connector_start_timed_out", "waiting"}));
  EXPECT_TRUE(test::ends_within(pid_in("server.pid"), 100ms));  // nothing is left behind
}

TEST_F(Start, ReleaseEndsTheGroupLeaderFirst) {
  auto started = start(fake("stubborn"));
  ASSERT_TRUE(started) << started.error().reason;
  const pid_t server = pid_in("server.pid");
  const pid_t second = pid_in("child.pid");
  ASSERT_TRUE(test::is_live(server) && test::is_live(second));
  const auto released = std::chrono::steady_clock::now();
  started->transport.reset();
  // The server ignores SIGTERM but gets SIGKILL at once; the second program, which ignores it
  // too, gets the 200 ms before its SIGKILL. (The bounds leave room for a loaded machine.)
  EXPECT_TRUE(test::ends_within(server, 150ms));
  std::this_thread::sleep_for(released + 100ms - std::chrono::steady_clock::now());
  const bool live_in_grace = test::is_live(second);
  // Killed but not yet reaped, the leader keeps its group id for the delayed kill.
  const bool leader_unreaped = fs::exists("/proc/" + std::to_string(server));
  if (std::chrono::steady_clock::now() - released < 180ms) {
    EXPECT_TRUE(live_in_grace);
    EXPECT_TRUE(leader_unreaped);
  }
  EXPECT_TRUE(test::ends_within(second, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - released, kGroupGracePeriod);
}

asio::awaitable<RpcOutcome> call_hang(std::shared_ptr<ConnectorTransport> transport) {
  std::string method = "tools/call";
  json::FreeValue params = {{"name", "hang"}};
  co_return co_await connector_request(*transport, std::move(method), std::move(params));
}

TEST_F(Start, WaitingRequestsFailWhenTheOutputEnds) {
  auto started = start(fake("tools"));
  ASSERT_TRUE(started) << started.error().reason;
  auto transport = started->transport;
  auto first = rt->spawn(call_hang(transport));
  auto second = rt->spawn(call_hang(transport));
  while (logged_requests().size() < 5) std::this_thread::sleep_for(5ms);
  ::kill(pid_in("server.pid"), SIGKILL);
  EXPECT_EQ(first.blocking_join().value(), RpcOutcome(std::unexpected("connector_closed")));
  EXPECT_EQ(second.blocking_join().value(), RpcOutcome(std::unexpected("connector_closed")));
  EXPECT_FALSE(std::get<StdioTransport>(*transport).alive->load());
  EXPECT_EQ(request(*transport, "tools/call", parsed(R"({"name":"a"})")),
            RpcOutcome(std::unexpected("connector_closed")));
}

TEST_F(Start, AnAbandonedStartLeavesNoProcess) {
  const auto config = fake("silent");
  auto task = rt->spawn(start_connector(*rt, config, network::subscribe_network_changes(nullptr)));
  const pid_t server = pid_in("server.pid");
  ASSERT_TRUE(test::is_live(server));
  task.abort();
  EXPECT_FALSE(task.blocking_join());
  EXPECT_TRUE(test::ends_within(server, 100ms));
}

}  // namespace
}  // namespace kesu::device_agent::connectors
