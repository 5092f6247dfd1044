// The connector manager and its tool calls over a small plugins folder: built-in connectors, the
// shell-script server of fake-server.sh and connectors that cannot start. Reloads (status file,
// published list, registry order, reuse and restarts, dead children), the folder watcher, the
// tool budget, the reuse rules, app calls and the shaping of large results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json/reader.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/connectors/manager.h"
#include "device-agent/connectors/session.h"
#include "platform/linux/file_keychain.h"
#include "support.h"

namespace kesu::device_agent::connectors {
namespace {

namespace fs = std::filesystem;
namespace async = base::async;
using namespace std::chrono_literals;

using test::kFakeServer;
using test::parsed;

std::string names_of(const ToolList& tools) {
  std::string out;
  for (const auto& tool : tools) out += tool.name + " ";
  return out;
}

// A plugins folder with a manager over it.
class Manager : public ::testing::Test {
 protected:
  void plugin(const std::string& id, const std::string& connector) {
    dir.write("plugins/" + id + "/vaxo-plugin.json",
              R"({"id":")" + id + R"(","kind":"connector","connector":)" + connector + "}");
  }
  std::string fake(const std::string& extra_arg = "") {
    std::string args = R"([")" + kFakeServer + R"(","tools")";
    if (!extra_arg.empty()) args += R"(,")" + extra_arg + R"(")";
    return R"({"transport":"stdio","command":"/bin/sh","args":)" + args + "]}";
  }
  // Written as the shell writes it: a temporary file renamed into place.
  void choose(const std::string& ids) {
    dir.write("plugins/choice.tmp", R"({"connectors":[)" + ids + "]}");
    fs::rename(dir / "plugins/choice.tmp", dir / "plugins/plugins-choice.json");
  }
  std::shared_ptr<ConnectorManager> make(std::chrono::seconds call_limit = 120s) {
    auto created = ConnectorManager::create(
        *rt, dir / "plugins", dir / "connectors-status.json",
        network::subscribe_network_changes(nullptr),
        std::make_unique<platform::keychain::FileKeychain>(dir / "keys"),
        ManagerTimes{
            .start = {.handshake = 10s}, .session_recovery = 2s, .call_limit = call_limit});
    tools.emplace(std::move(created.tool_list));
    return created.manager;
  }
  void reload(const std::shared_ptr<ConnectorManager>& m) {
    ASSERT_TRUE(rt->block_on(reload_connectors(m)));
  }
  Registry registry(const std::shared_ptr<ConnectorManager>& m) {
    auto copy = rt->block_on([](std::shared_ptr<ConnectorManager> m) -> asio::awaitable<Registry> {
      auto g = co_await m->registry.lock();
      co_return *g;
    }(m));
    return copy ? *copy : Registry{};
  }
  protocol::AppCallResult call(const std::shared_ptr<ConnectorManager>& m, std::uint64_t id,
                               const std::string& tool, const std::string& arguments) {
    auto result = rt->block_on(app_call_result({id, tool, parsed(arguments)}, m));
    EXPECT_TRUE(result);
    return result ? *result : protocol::AppCallResult{};
  }
  // The call as a task of its own; none when it has not ended within `limit`.
  std::optional<protocol::AppCallResult> call_within(const std::shared_ptr<ConnectorManager>& m,
                                                     std::uint64_t id, const std::string& tool,
                                                     std::chrono::milliseconds limit) {
    auto task = rt->spawn(app_call_result({id, tool, json::FreeValue::object()}, m));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!task.is_finished() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    if (!task.is_finished()) {
      task.abort();
      return std::nullopt;
    }
    auto result = task.blocking_join();
    return result ? std::optional(std::move(*result)) : std::nullopt;
  }
  // The tools/call lines the fake server has read, for the given tool.
  std::size_t calls_read(const std::string& tool) {
    std::ifstream log(dir / "plugins/t.fake/requests.log");
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);)
      n += line.find(R"("method":"tools/call")") != std::string::npos &&
           line.find(R"("name":")" + tool + "\"") != std::string::npos;
    return n;
  }
  static pid_t pid_of(const StartedConnector& c) {
    return std::get<StdioTransport>(*c.transport).process_id;
  }
  std::string status() { return testing::read_bytes(dir / "connectors-status.json"); }

  std::unique_ptr<async::Runtime> rt = test::make_runtime();
  testing::ScratchDir dir;
  std::optional<async::watch::Receiver<ToolList>> tools;
};

TEST_F(Manager, ReloadWritesStatusAndPublishesInChoiceOrder) {
  plugin("t.fake", fake());
  plugin("t.sys", R"({"transport":"builtin","command":"builtin:system"})");
  plugin("t.web", R"({"transport":"http","url":"http://example.com/mcp"})");
  plugin("t.odd", R"({"transport":"builtin","command":"nope"})");
  plugin("t.unchosen", R"({"transport":"builtin","command":"builtin:clipboard"})");
  dir.write("plugins/t.fake/tools.json", R"([{"name":"b"},{"name":"a"}])");
  choose(R"("t.fake","t.sys","t.web","t.odd")");
  auto m = make();
  EXPECT_FALSE(*tools->has_changed());  // nothing published before the first reload
  reload(m);
  EXPECT_EQ(
      status(),
      "{\n  \"t.fake\": {\n    \"state\": \"connected\",\n    \"tools\": 2\n  },\n"
      "  \"t.odd\": {\n    \"builtin\": true,\n    \"reason\": \"builtin_connector_unknown\",\n"
      "    \"state\": \"failed\"\n  },\n"
      "  \"t.sys\": {\n    \"builtin\": true,\n    \"state\": \"connected\",\n    \"tools\": 6\n"
      "  },\n  \"t.web\": {\n    \"reason\": \"connector_url_invalid\",\n"
      "    \"state\": \"failed\"\n  }\n}");
  ASSERT_TRUE(*tools->has_changed());
  const auto list = tools->borrow_and_update();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(names_of(list).substr(0, 29), "fake.b fake.a sys.run_command");
  const auto reg = registry(m);
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0]->config.plugin_id, "t.fake");

  // No choice file: an empty registry, an empty list (published again), {}.
  fs::remove(dir / "plugins/plugins-choice.json");
  reload(m);
  EXPECT_EQ(status(), "{}");
  ASSERT_TRUE(*tools->has_changed());
  EXPECT_TRUE(tools->borrow_and_update().empty());
  EXPECT_TRUE(registry(m).empty());
}

TEST_F(Manager, UnchangedConnectorsReusedChangedOnesRestarted) {
  plugin("t.fake", fake());
  plugin("t.sys", R"({"transport":"builtin","command":"builtin:system"})");
  choose(R"("t.fake","t.sys")");
  auto m = make();
  reload(m);
  auto before = registry(m);
  ASSERT_EQ(before.size(), 2u);
  const pid_t first = pid_of(*before[0]);

  reload(m);  // nothing changed: the very same connectors
  auto again = registry(m);
  EXPECT_EQ(again[0], before[0]);
  EXPECT_EQ(again[1], before[1]);

  plugin("t.fake", fake("extra"));  // a new argument: a new child
  reload(m);
  auto changed = registry(m);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_NE(pid_of(*changed[0]), first);
  EXPECT_EQ(changed[1], before[1]);
  EXPECT_TRUE(test::is_live(first));  // this test still holds the old connector
  before.clear();
  again.clear();
  EXPECT_TRUE(test::ends_within(first, 2000ms));  // its last reference went
}

TEST_F(Manager, CallsReachTheirToolAndADeadChildIsRestarted) {
  plugin("t.fake", fake());
  plugin("t.sys", R"({"transport":"builtin","command":"builtin:system"})");
  choose(R"("t.fake","t.sys")");
  auto m = make();
  reload(m);

  auto echo = call(m, 7, "sys.run_command", R"({"command":"echo","args":["hi"]})");
  EXPECT_EQ(
      protocol::encode_control_client_message(
          protocol::ControlClientMessage{protocol::ControlClientMessage::AppResult{echo}})
          .value_or(""),
      R"({"type":"app_result","result":{"call_id":7,"ok":true,"content":{"content":[{"text":"exit_code: 0\nhi","type":"text"}],"isError":false,"structuredContent":{"command":"echo","exit_code":0,"stderr":"","stdout":"hi\n","timed_out":false,"truncated":false}}}})");

  EXPECT_EQ(call(m, 8, "fake.a", "{}"),
            (protocol::AppCallResult{8, true,
                                     parsed(R"({"content":[{"text":"called","type":"text"}]})")}));
  EXPECT_EQ(call(m, 9, "fake.missing", "{}"), app_call_error_result(9, "unknown_tool"));

  // The child ends: the next call answers at once and a reload starts a new child.
  const pid_t old = pid_of(*registry(m)[0]);
  ::kill(old, SIGKILL);
  const auto& alive = std::get<StdioTransport>(*registry(m)[0]->transport).alive;
  for (int i = 0; i < 500 && alive->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(call(m, 10, "fake.a", "{}"),
            app_call_error_result(10, "connector_closed_reconnecting"));
  pid_t fresh = old;
  for (int i = 0; i < 500 && fresh == old; ++i) {
    std::this_thread::sleep_for(10ms);
    const auto reg = registry(m);
    if (!reg.empty() && std::holds_alternative<StdioTransport>(*reg[0]->transport))
      fresh = pid_of(*reg[0]);
  }
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(call(m, 11, "fake.a", "{}").ok);
}

TEST_F(Manager, ACallThatNeverEndsIsGivenUpAndProgressKeepsOneGoing) {
  plugin("t.fake", fake());
  dir.write("plugins/t.fake/tools.json", R"([{"name":"a"},{"name":"hang"},{"name":"slow"}])");
  choose(R"("t.fake")");
  auto m = make(/*call_limit=*/2s);
  reload(m);

  const auto sent = std::chrono::steady_clock::now();
  auto hung = call_within(m, 1, "fake.hang", 60s);
  ASSERT_TRUE(hung) << "a server that never answers held the call";
  EXPECT_EQ(*hung, app_call_error_result(1, "connector_call_timed_out"));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2s);

  // Six progress notifications half a second apart carry a call three seconds long.
  auto slow = call_within(m, 2, "fake.slow", 60s);
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, (protocol::AppCallResult{
                       2, true, parsed(R"({"content":[{"text":"slow","type":"text"}]})")}));
  EXPECT_TRUE(call(m, 3, "fake.a", "{}").ok);
}

TEST_F(Manager, AtMostSixteenCallsOfAConnectorAreInFlight) {
  plugin("t.fake", fake());
  dir.write("plugins/t.fake/tools.json", R"([{"name":"hang"}])");
  choose(R"("t.fake")");
  // The limit leaves a loaded machine time to send the first sixteen before any of them ends.
  auto m = make(/*call_limit=*/10s);
  reload(m);
  std::vector<async::Task<protocol::AppCallResult>> calls;
  for (std::uint64_t id = 1; id <= 20; ++id)
    calls.push_back(rt->spawn(app_call_result({id, "fake.hang", json::FreeValue::object()}, m)));
  for (int i = 0; i < 1000 && calls_read("hang") < 16; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls_read("hang"), 16u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls_read("hang"), 16u) << "more than 16 calls in flight";
  // The limit ends the first sixteen; the four that waited are sent then, and end the same way.
  for (auto& task : calls) {
    auto result = task.blocking_join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, parsed(R"({"error":"connector_call_timed_out"})"));
  }
  EXPECT_EQ(calls_read("hang"), 20u);
}

TEST_F(Manager, AnAnswerOverTheLineLimitEndsTheSessionAsACrashWould) {
  plugin("t.fake", fake());
  dir.write("plugins/t.fake/tools.json", R"([{"name":"a"},{"name":"huge"}])");
  choose(R"("t.fake")");
  auto m = make();
  reload(m);
  const pid_t old = pid_of(*registry(m)[0]);
  auto huge = call_within(m, 1, "fake.huge", 60s);
  ASSERT_TRUE(huge) << "the call waited for an answer that was dropped";
  EXPECT_EQ(*huge, app_call_error_result(1, "connector_closed"));
  // The next call restarts the connector, and the one after it is answered by the new child.
  EXPECT_EQ(call(m, 2, "fake.a", "{}"), app_call_error_result(2, "connector_closed_reconnecting"));
  pid_t fresh = old;
  for (int i = 0; i < 1000 && fresh == old; ++i) {
    std::this_thread::sleep_for(10ms);
    const auto reg = registry(m);
    if (!reg.empty()) fresh = pid_of(*reg[0]);
  }
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(call(m, 3, "fake.a", "{}").ok);
}

TEST_F(Manager, FolderChangesReloadOnlyWhenTheFingerprintChanges) {
  plugin("t.sys", R"({"transport":"builtin","command":"builtin:system"})");
  choose(R"("t.sys")");
  auto m = make();
  spawn_connector_manager(m);
  auto wait_for = [&](auto done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return status().find("\"tools\": 6") != std::string::npos; }));
  const auto written = fs::last_write_time(dir / "connectors-status.json");

  dir.write("plugins/t.sys/notes.txt", "unrelated");  // a notice, the same fingerprint
  dir.write("plugins/unchosen/vaxo-plugin.json", "{}");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(fs::last_write_time(dir / "connectors-status.json"), written);

  plugin("t.market", R"({"transport":"builtin","command":"builtin:market"})");
  choose(R"("t.sys","t.market")");
  EXPECT_TRUE(wait_for([&] { return status().find("t.market") != std::string::npos; }));
}

// The watcher of dir/plugins on its thread, and its notices as they come.
struct Watched {
  testing::ScratchDir dir;
  const fs::path plugins = dir / "plugins";
  std::optional<async::Receiver<FolderChange>> changes;
  std::thread watcher;
  int settled = 0;

  // `before` lays out what is there when the watcher starts.
  explicit Watched(const std::function<void(testing::ScratchDir&)>& before = {}) {
    if (before) before(dir);
    auto [notices, rx] = async::channel<FolderChange>(1);
    changes.emplace(std::move(rx));
    watcher = std::thread(plugins_dir_watcher, plugins, std::move(notices));
  }
  ~Watched() { stop(); }
  // Dropping the receiver ends the watcher.
  void stop() {
    if (!watcher.joinable()) return;
    changes.reset();
    watcher.join();
  }
  bool next(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (changes->try_recv()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Notices until a quiet spell.
  int drain() {
    int n = 0;
    while (next(500ms)) ++n;
    return n;
  }
  // A change is noticed (so the watches are in place), and what follows from it is taken.
  void settle() {
    bool noticed = false;
    for (int i = 0; i < 25 && !noticed; ++i) {
      dir.write("plugins/settle-" + std::to_string(++settled), "x");
      noticed = next(1s);
    }
    EXPECT_TRUE(noticed) << "the plugins folder is not watched";
    drain();
  }
};

TEST(FolderWatch, NoticesForTheFolderAndItsChildrenOnly) {
  Watched w;
  auto& dir = w.dir;
  const auto& plugins = w.plugins;
  w.settle();

  fs::create_directory(plugins / "p1");
  EXPECT_TRUE(w.next(5s)) << "new plugin folder";
  w.drain();
  dir.write("plugins/p1/vaxo-plugin.json", "{}");
  EXPECT_TRUE(w.next(5s)) << "file in a plugin folder watched since the rescan";
  w.drain();
  fs::create_directory(plugins / "p1" / "deep");
  EXPECT_TRUE(w.next(5s)) << "a folder created in a plugin folder";
  w.drain();
  dir.write("plugins/p1/deep/file", "x");
  EXPECT_FALSE(w.next(1s)) << "two levels deep";
  // Ten changes while nobody reads: one notice waits, and at most the watcher's batch in hand and
  // one more for what it has not read yet follow; one notice each would be ten.
  for (int i = 0; i < 10; ++i) dir.write("plugins/f" + std::to_string(i), "x");
  EXPECT_TRUE(w.next(5s));
  EXPECT_LE(w.drain(), 2) << "ten changes, one waiting notice";

  const auto dropped = std::chrono::steady_clock::now();
  w.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1500ms);
}

TEST(FolderWatch, FollowsFoldersSwappedDeletedAndMadeAgain) {
  Watched w([](testing::ScratchDir& dir) {
    fs::create_directories(dir / "plugins" / "p1");
    fs::create_directories(dir / "staged");
    dir.write("plugins/p1/vaxo-plugin.json", "{}");
    dir.write("staged/vaxo-plugin.json", "{}");
  });
  auto& dir = w.dir;
  const auto& plugins = w.plugins;
  w.settle();

  // The shell swaps a plugin folder for a new one in one step: the path's new folder is watched.
  ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "staged").c_str(), AT_FDCWD, (plugins / "p1").c_str(),
                        RENAME_EXCHANGE),
            0);
  EXPECT_TRUE(w.next(5s)) << "the swap itself";
  w.drain();
  dir.write("plugins/p1/vaxo-plugin.json.tmp", "{\"id\":\"p1\"}");
  fs::rename(plugins / "p1" / "vaxo-plugin.json.tmp", plugins / "p1" / "vaxo-plugin.json");
  EXPECT_TRUE(w.next(5s)) << "a manifest replaced in the swapped-in folder";

  // The plugins folder deleted and made again: watched again, and its return is a change.
  fs::remove_all(plugins);
  EXPECT_TRUE(w.next(5s)) << "the folder deleted";
  w.drain();
  fs::create_directories(plugins / "p2");
  EXPECT_TRUE(w.next(5s)) << "the folder made again";
  w.settle();
  dir.write("plugins/p2/vaxo-plugin.json", "{}");
  EXPECT_TRUE(w.next(5s)) << "a file in a plugin folder of the new plugins folder";
}

// A started built-in connector with the given tools and configuration.
std::shared_ptr<const StartedConnector> connector(ConnectorConfig config, ToolList listed) {
  StartedConnector c;
  c.config = std::move(config);
  c.tools = std::move(listed);
  for (const auto& t : c.tools) c.tool_names[t.name] = t.name;
  c.transport = std::make_shared<ConnectorTransport>(
      BuiltinTransport{builtin_connectors::BuiltinConnector::system, nullptr});
  return std::make_shared<const StartedConnector>(std::move(c));
}

// A tool whose compact JSON is exactly `bytes` long.
protocol::AppTool tool_of(const std::string& name, std::size_t bytes) {
  protocol::AppTool t{name, "", json::FreeValue::object()};
  std::string text;
  (void)t.serialize(text);
  t.description.assign(bytes - text.size(), 'd');
  return t;
}

TEST(ToolBudget, ConnectorsFromTheOneThatCrossesItAreMarked) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::size_t>> sizes;  // per connector, per tool
    std::size_t published;
    std::vector<std::size_t> left_out;
  };
  const Case cases[] = {
      {"exactly the budget", {{400, 600}}, 2, {}},
      {"one byte over: the crossing tool and the rest go",
       {{400, 600, 1}, {5}, {}, {5}},
       2,
       {0, 1, 3}},
      {"tools taken before the crossing stay", {{300}, {300, 500, 1}, {}}, 2, {1}},
  };
  for (const auto& c : cases) {
    Registry registry;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      ToolList listed;
      for (std::size_t j = 0; j < c.sizes[i].size(); ++j)
        listed.push_back(tool_of("c" + std::to_string(i) + ".t" + std::to_string(j),
                                 std::max<std::size_t>(c.sizes[i][j], 60)));
      registry.push_back(connector({}, std::move(listed)));
    }
    const auto published = build_tool_list(registry, 1000);
    EXPECT_EQ(published.tools.size(), c.published) << c.what;
    EXPECT_EQ(published.left_out, c.left_out) << c.what;
  }
}

TEST(Reuse, OnlyAnEqualConfigurationOfALiveConnector) {
  ConnectorConfig base;
  base.plugin_id = "t.mail";
  base.name = "mail";
  base.spec.transport = "stdio";
  base.spec.command = "srv";
  base.spec.args = {"-v"};
  base.spec.secrets = {{"TOKEN", std::nullopt, "TOKEN", std::nullopt}};
  base.plugin_dir = "/p/t.mail";
  base.secrets.emplace("TOKEN", base::SecretString::from("one"));
  const Registry existing{connector(base.clone(), {})};

  struct Case {
    const char* what;
    void (*change)(ConnectorConfig&);
    bool reused;
  };
  const Case cases[] = {
      {"unchanged", [](ConnectorConfig&) {}, true},
      {"name", [](ConnectorConfig& c) { c.name = "mail_2"; }, false},
      {"plugin id", [](ConnectorConfig& c) { c.plugin_id = "t.mail2"; }, false},
      {"transport", [](ConnectorConfig& c) { c.spec.transport = "http"; }, false},
      {"url", [](ConnectorConfig& c) { c.spec.url = "https://x"; }, false},
      {"command", [](ConnectorConfig& c) { c.spec.command = "srv2"; }, false},
      {"arguments", [](ConnectorConfig& c) { c.spec.args.push_back("-q"); }, false},
      {"declared secrets", [](ConnectorConfig& c) { c.spec.secrets[0].prefix = "Bearer "; }, false},
      {"secret value",
       [](ConnectorConfig& c) { c.secrets["TOKEN"] = base::SecretString::from("two"); }, false},
      {"plugin folder", [](ConnectorConfig& c) { c.plugin_dir = "/q/t.mail"; }, false},
  };
  for (const auto& c : cases) {
    ConnectorConfig changed = base.clone();
    c.change(changed);
    EXPECT_EQ(find_reusable_connector(existing, changed) == existing[0], c.reused) << c.what;
  }
}

TEST(Shaping, ResultsPassUnchangedUpToTheLimitThenTheirTextsAreCut) {
  const auto shaped = [](std::string_view text) { return shape_tool_result(parsed(text)); };
  EXPECT_TRUE(shaped(R"({"content":[{"type":"text","text":"fine"}],"isError":false})").ok);
  EXPECT_FALSE(shaped(R"({"content":[],"isError":true})").ok);
  EXPECT_TRUE(shaped(R"({"content":[],"isError":"true"})").ok);
  EXPECT_TRUE(shaped(R"([1,2])").ok);
  EXPECT_EQ(shaped(R"({"isError":true,"x":1})").content, parsed(R"({"isError":true,"x":1})"));

  // {"content":[{"text":"...","type":"text"}]} is 39 bytes around its text.
  const std::string at_limit(kMaxResultBytes - 39, 'x');
  json::FreeValue fits = parsed(R"({"content":[{"text":"","type":"text"}]})");
  fits["content"][0]["text"] = at_limit;
  EXPECT_EQ(shape_tool_result(fits).content, fits);
  json::FreeValue over = fits;
  over["content"][0]["text"] = at_limit + "x";
  over["isError"] = true;
  auto cut = shape_tool_result(over);
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.content["original_bytes"], kMaxResultBytes + 1 + 15);
  EXPECT_EQ(cut.content["truncated"], true);
  EXPECT_EQ(cut.content["content"][0]["text"].get<std::string>().size(), kShortenedChars);

  // Texts joined by line feeds (other items skipped), cut by characters, not bytes.
  json::FreeValue mixed = parsed(
      R"({"content":[{"text":"a"},{"type":"image","data":""},{"text":"b"},{"text":7},{"text":"c"}]})");
  mixed["pad"] = std::string(kMaxResultBytes, 'p');
  EXPECT_EQ(shape_tool_result(mixed).content["content"][0]["text"], "a\nb\nc");
  json::FreeValue no_content = parsed(R"({"content":{"text":"a"}})");
  no_content["pad"] = std::string(kMaxResultBytes, 'p');
  EXPECT_EQ(shape_tool_result(no_content).content["content"][0]["text"], "");
  std::string wide;
  for (int i = 0; i < 60000; ++i) wide += "\xE2\x82\xAC";
  json::FreeValue multibyte = parsed(R"({"content":[{"text":""}]})");
  multibyte["content"][0]["text"] = wide;
  multibyte["pad"] = std::string(kMaxResultBytes, 'p');
  const auto text = shape_tool_result(multibyte).content["content"][0]["text"].get<std::string>();
  EXPECT_EQ(text.size(), kShortenedChars * 3);
}

}  // namespace
}  // namespace kesu::device_agent::connectors
