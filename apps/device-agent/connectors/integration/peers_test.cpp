// The connector host against real counterparts: the reference Model Context Protocol servers
// (server-everything and server-filesystem over standard streams), the SDK's McpServer over
// Streamable HTTP on https with a test CA, the SDK's own client as the reference listing, and a
// scripted https endpoint that plays the answers a server may give.
#include "base/testing/tree.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "device-agent/connectors/session.h"
#include "device-agent/connectors/start.h"
#include "net/integration/peers.h"
#include "platform/linux/file_keychain.h"

namespace kesu::device_agent::connectors {
namespace {

namespace async = base::async;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPeers = kesu::testing::source_path("tools/peers");
const std::string kEverything =
    kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kFilesystem =
    kPeers + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";

json::FreeValue parsed(std::string_view text) {
  return base::json::read_free(text).value();
}

// The standard output of a shell command.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string lines_of(const std::vector<device_link::protocol::AppTool>& tools) {
  std::string out;
  for (const auto& tool : tools) {
    EXPECT_TRUE(tool.serialize(out));
    out += '\n';
  }
  return out;
}

std::string text_of(const RpcOutcome& result) {
  if (!result) return "error: " + result.error();
  return (*result)["content"][0]["text"].get<std::string>();
}

class Peers : public ::testing::Test {
 protected:
  ConnectorConfig config(std::string name, std::string transport) {
    ConnectorConfig c;
    c.plugin_id = "t." + name;
    c.name = std::move(name);
    c.spec.transport = std::move(transport);
    c.plugin_dir = dir.path;
    return c;
  }
  StartOutcome start(const ConnectorConfig& config) {
    auto started =
        rt->block_on(start_connector(*rt, config, network::subscribe_network_changes(nullptr)));
    EXPECT_TRUE(started);
    return started ? std::move(*started) : std::unexpected(ConnectorStartFailure{"aborted"});
  }
  RpcOutcome call(ConnectorTransport& transport, std::string tool, std::string_view arguments) {
    json::FreeValue params = {{"name", std::move(tool)}, {"arguments", parsed(arguments)}};
    auto outcome = rt->block_on(connector_request(transport, "tools/call", std::move(params)));
    EXPECT_TRUE(outcome);
    return outcome ? std::move(*outcome) : std::unexpected(std::string("aborted"));
  }
  // The https peer with the test CA's localhost certificate.
  peers::Peer https_peer(const std::vector<std::string>& switches) {
    std::vector<std::string> argv{"node",   kPeers + "/mcp/https-server.mjs",
                                  "--cert", (dir.path / "localhost.pem").native(),
                                  "--key",  (dir.path / "localhost.key").native()};
    argv.insert(argv.end(), switches.begin(), switches.end());
    static int n = 0;
    peers::Peer p{0, std::make_unique<peers::Child>(
                         argv, dir.path / ("https-" + std::to_string(++n) + ".log"))};
    EXPECT_TRUE(p.child->wait_for_log("listening ")) << p.log();
    const std::string log = p.log();
    p.port = static_cast<std::uint16_t>(std::stoi(log.substr(log.find("listening ") + 10)));
    return p;
  }

  // The scripted endpoint playing `script`, with the test CA's localhost certificate.
  peers::Peer canned_peer(const json::FreeValue& script) {
    std::ofstream(dir.path / "script.json")
        << script.dump(-1, ' ', false, json::FreeValue::error_handler_t::replace);
    peers::Peer p{0, std::make_unique<peers::Child>(
                         std::vector<std::string>{"node", kPeers + "/mcp/canned-https.mjs",
                                                  "--cert", (dir.path / "localhost.pem").native(),
                                                  "--key", (dir.path / "localhost.key").native(),
                                                  "--script", (dir.path / "script.json").native()},
                         dir.path / "canned.log")};
    EXPECT_TRUE(p.child->wait_for_log("listening ")) << p.log();
    const std::string log = p.log();
    p.port = static_cast<std::uint16_t>(std::stoi(log.substr(log.find("listening ") + 10)));
    return p;
  }

  std::unique_ptr<async::Runtime> rt = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return std::move(async::Runtime::create({.worker_threads = 2}).value());
  }();
  peers::TempDir dir;
};

TEST_F(Peers, EverythingServerListsAsTheSdkClientAndEchoes) {
  auto c = config("everything", "stdio");
  c.spec.command = "node";
  c.spec.args = {kEverything};
  c.spec.secrets = {{"KEY", std::nullopt, "EVERYTHING_TOKEN", "tok-"}};
  c.secrets.emplace("KEY", base::SecretString::from("sealed"));
  ::setenv("KESU_DEVICE_TOKEN", "device-token", 1);
  ::setenv("TEST_API_KEY", "agent-key", 1);
  auto started = start(c);
  ::unsetenv("KESU_DEVICE_TOKEN");
  ::unsetenv("TEST_API_KEY");
  ASSERT_TRUE(started) << started.error().reason;
  const std::string reference = output_of(
      "cd " + kPeers + " && node mcp/sdk-client.mjs --name everything --stdio node " + kEverything);
  EXPECT_EQ(started->tools.size(), 13u);
  EXPECT_EQ(lines_of(started->tools), reference);
  EXPECT_EQ(started->tool_names.at("everything.echo"), "echo");

  auto& transport = *started->transport;
  EXPECT_EQ(call(transport, "echo", R"({"message":"hi"})"),
            RpcOutcome(parsed(R"({"content":[{"text":"Echo: hi","type":"text"}]})")));
  // The server's own view of its environment: scrubbed, with the declared secret.
  const std::string environment = text_of(call(transport, "get-env", "{}"));
  EXPECT_NE(environment.find(R"("EVERYTHING_TOKEN": "tok-sealed")"), std::string::npos)
      << environment;
  EXPECT_EQ(environment.find("KESU_DEVICE_TOKEN"), std::string::npos);
  EXPECT_EQ(environment.find("TEST_API_KEY"), std::string::npos);
}

TEST_F(Peers, FilesystemServerReadsAFixtureFile) {
  const auto folder = dir.path / "shared";
  fs::create_directories(folder);
  std::ofstream(folder / "note.txt") << "第一行\nsecond line\n";
  auto c = config("files", "stdio");
  c.spec.command = "node";
  c.spec.args = {kFilesystem, folder.native()};
  auto started = start(c);
  ASSERT_TRUE(started) << started.error().reason;
  EXPECT_TRUE(started->tool_names.contains("files.read_text_file"));
  const auto path = (folder / "note.txt").native();
  EXPECT_EQ(text_of(call(*started->transport, "read_text_file", R"({"path":")" + path + R"("})")),
            "第一行\nsecond line\n");
}

TEST_F(Peers, HttpsPeerOverEventStreamsAndJson) {
  peers::make_test_ca(dir);
  ::setenv("SSL_CERT_FILE", (dir.path / "ca.pem").c_str(), 1);
  for (const auto& mode : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    auto peer = https_peer(mode);
    auto c = config("https", "http");
    c.spec.url = "https://localhost:" + std::to_string(peer.port) + "/mcp";
    c.spec.secrets = {{"KEY", "x-api-key", std::nullopt, "Key "}};
    c.secrets.emplace("KEY", base::SecretString::from("sealed"));
    auto started = start(c);
    ASSERT_TRUE(started) << started.error().reason;
    const std::string reference =
        output_of("cd " + kPeers + " && NODE_EXTRA_CA_CERTS=" + (dir.path / "ca.pem").native() +
                  " node mcp/sdk-client.mjs --name https --http " + *c.spec.url);
    EXPECT_EQ(lines_of(started->tools), reference);
    EXPECT_EQ(call(*started->transport, "echo", R"({"message":"hi"})"),
              RpcOutcome(parsed(R"({"content":[{"text":"Echo: hi","type":"text"}]})")));
  }
  ::unsetenv("SSL_CERT_FILE");
  auto peer = https_peer({});
  auto c = config("https", "http");
  c.spec.url = "https://localhost:" + std::to_string(peer.port) + "/mcp";
  auto untrusted = start(c);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), (ConnectorStartFailure{"connector_unreachable"}));
}

TEST_F(Peers, HttpsPeerForgetsItsSession) {
  peers::make_test_ca(dir);
  ::setenv("SSL_CERT_FILE", (dir.path / "ca.pem").c_str(), 1);
  auto peer = https_peer({"--forget-after", "3"});
  auto c = config("https", "http");
  c.spec.url = "https://localhost:" + std::to_string(peer.port) + "/mcp";
  auto started = start(c);
  ASSERT_TRUE(started) << started.error().reason;
  auto& transport = *started->transport;
  EXPECT_EQ(call(transport, "echo", R"({"message":"a"})"),
            RpcOutcome(std::unexpected("connector_session_expired")));
  EXPECT_EQ(call(transport, "echo", R"({"message":"b"})"),
            RpcOutcome(std::unexpected("connector_http_400")));
  // The POST after the 404 carried no session id.
  std::vector<std::string> posts;
  std::istringstream log(peer.log());
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("post ")) posts.push_back(line);
  }
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(posts[3].find(R"("session":null)"), std::string::npos) << posts[3];
  EXPECT_NE(posts[4].find(R"("session":null)"), std::string::npos) << posts[4];
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(Peers, HttpsPeerAnswersTooLarge) {
  peers::make_test_ca(dir);
  ::setenv("SSL_CERT_FILE", (dir.path / "ca.pem").c_str(), 1);
  for (const auto& mode :
       {std::vector<std::string>{"--big"}, std::vector<std::string>{"--big", "--json"}}) {
    auto peer = https_peer(mode);
    auto c = config("https", "http");
    c.spec.url = "https://localhost:" + std::to_string(peer.port) + "/mcp";
    auto started = start(c);
    ASSERT_TRUE(started) << started.error().reason;
    EXPECT_EQ(call(*started->transport, "echo", R"({"message":"hi"})"),
              RpcOutcome(std::unexpected("connector_response_too_large")));
  }
  ::unsetenv("SSL_CERT_FILE");
}

// One answer of the scripted endpoint: the whole response, as pieces.
json::FreeValue answer(std::vector<std::string> pieces, std::string end = "close") {
  return {{"pieces", pieces}, {"delay_ms", 20}, {"end", std::move(end)}};
}

std::string response(std::string_view status_and_headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_and_headers) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(Peers, ScriptedAnswersOfEveryKind) {
  peers::make_test_ca(dir);
  ::setenv("SSL_CERT_FILE", (dir.path / "ca.pem").c_str(), 1);
  const std::string json_head = "200 OK\r\nContent-Type: application/json";
  const std::string ok = R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})";
  const std::string sse_head =
      "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n\r\n";
  const std::string exact(kMaxHttpBody - 20, 'x');  // {"id":7,"result":"..."} is 20 bytes more
  struct Case {
    std::string name;
    json::FreeValue answer;
    std::optional<std::uint64_t> id;  // none: a notification
    HttpAnswer expected;
  };
  std::vector<Case> cases = {
      {"202 to a request", answer({response("202 Accepted", "")}), 7, std::nullopt},
      {"202 to a notification", answer({response("202 Accepted", "")}), std::nullopt, std::nullopt},
      {"200 to a notification", answer({response(json_head, ok)}), std::nullopt, std::nullopt},
      {"500 to a notification", answer({response("500 Oops", "x")}), std::nullopt,
       std::unexpected("connector_http_500")},
      {"a redirect", answer({response("302 Found\r\nLocation: /elsewhere", "")}), 7,
       std::unexpected("connector_http_302")},
      {"404 without a session", answer({response("404 Not Found", "")}), 7,
       std::unexpected("connector_http_404")},
      {"a session id", answer({response(json_head + "\r\nMcp-Session-Id: s1", ok)}), 7, parsed(ok)},
      {"a session id with a control character",
       answer({response(json_head + "\r\nMcp-Session-Id: s\x01x", ok)}), 7, parsed(ok)},
      {"404 with a session", answer({response("404 Not Found", "")}), 7,
       std::unexpected("connector_session_expired")},
      {"410 without a session", answer({response("410 Gone", "")}), 7,
       std::unexpected("connector_http_410")},
      {"a JSON body with white space after it", answer({response(json_head, ok + " \n")}), 7,
       parsed(ok)},
      {"a JSON body with a second value", answer({response(json_head, ok + " 1")}), 7,
       std::unexpected("connector_answer_invalid")},
      {"an empty JSON body", answer({response(json_head, "")}), 7,
       std::unexpected("connector_answer_invalid")},
      {"no content type",
       answer({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ok.size()) + "\r\n\r\n", ok}),
       7, parsed(ok)},
      {"a stated length over the limit",
       answer(
           {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4194305\r\n\r\n"},
           "hold"),
       7, std::unexpected("connector_response_too_large")},
      {"a body of exactly the limit",
       answer({response(json_head, R"({"id":7,"result":")" + exact + R"("})")}), 7,
       parsed(R"({"id":7,"result":")" + exact + R"("})")},
      {"a body cut short",
       answer({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
               "100\r\n\r\n{\"id\":7"}),
       7, std::unexpected("connector_closed")},
      {"an event stream: a notification, then the answer over two data lines",
       answer({sse_head, "event: message\ndata: {\"method\":\"notifications/message\"}\n\n",
               "data: {\"jsonrpc\":\"2.0\",\"id\":7,\r\ndata: \"result\":{\"ok\":true}}\r\n\r\n"},
              "hold"),
       7, parsed(ok)},
      {"an event stream ending with an event without its blank line",
       answer({sse_head, "data: {\"id\":6,\"result\":1}\n\ndata: " + ok}), 7, parsed(ok)},
      {"an event stream ending without the answer",
       answer({sse_head, "data: {\"id\":6,\"result\":1}\n\n"}), 7,
       std::unexpected("connector_closed")},
      {"an event stream holding more than the limit unused",
       answer({sse_head, "data: " + std::string(kMaxHttpBody, 'x')}, "hold"), 7,
       std::unexpected("connector_response_too_large")},
  };
  json::FreeValue script = json::FreeValue::array();
  for (const auto& c : cases) script.push_back(c.answer);
  auto canned = canned_peer(script);
  const auto port = canned.port;

  const std::string url = "https://localhost:" + std::to_string(port) + "/mcp";
  std::vector<std::pair<std::string, base::SecretString>> headers;
  headers.emplace_back("x-api-key", base::SecretString::from("Key sealed"));
  headers.emplace_back("x-empty", base::SecretString::from(""));
  auto client = connector_http_client(rt->executor(), {}, true).value();
  HttpTransport transport(rt->executor(), url, "localhost", std::move(headers), true, client, 0, {},
                          network::subscribe_network_changes(nullptr));
  for (const auto& c : cases) {
    json::FreeValue message = {{"jsonrpc", "2.0"}, {"method", "tools/call"}};
    if (c.id) message["id"] = *c.id;
    auto got = rt->block_on(http_transport_call(c.id, message, transport));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
    if (c.name == "a session id with a control character") {
      std::lock_guard lock(transport.session_mutex);
      EXPECT_EQ(transport.session_id, "s1");
    }
  }
  // What the requests carried: the fixed headers and the secret header, the session id while held.
  std::vector<std::string> requests;
  std::istringstream lines(canned.log());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("request ")) requests.push_back(line);
  }
  ASSERT_EQ(requests.size(), cases.size());
  for (auto header :
       {"accept: application/json, text/event-stream", "content-type: application/json",
        "mcp-protocol-version: 2025-06-18", "x-api-key: Key sealed", "x-empty:\\r\\n"})
    EXPECT_NE(requests[0].find(header), std::string::npos) << header << " in " << requests[0];
  EXPECT_EQ(requests[6].find("mcp-session-id"), std::string::npos);
  EXPECT_NE(requests[7].find("mcp-session-id: s1"), std::string::npos);
  EXPECT_NE(requests[8].find("mcp-session-id: s1"), std::string::npos);
  EXPECT_EQ(requests[9].find("mcp-session-id"), std::string::npos);

  // A secret header that cannot be sent fails every call before anything is sent.
  std::vector<std::pair<std::string, base::SecretString>> broken;
  broken.emplace_back("x-api-key", base::SecretString::from("a\nb"));
  HttpTransport refused(rt->executor(), url, "localhost", std::move(broken), true, client, 0, {},
                        network::subscribe_network_changes(nullptr));
  json::FreeValue message = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ping"}};
  EXPECT_EQ(rt->block_on(http_transport_call(1, message, refused)).value(),
            HttpAnswer(std::unexpected("connector_unreachable")));
  ::unsetenv("SSL_CERT_FILE");
}

// A server that forgets its session, played by the scripted endpoint through the manager and a
// tool call: after a fresh handshake the call is sent once more and its own failure is the
// answer (no second recovery); a fresh initialize that never comes back leaves the call's own
// failure once the recovery limit has passed.
TEST_F(Peers, ForgottenSessionRecoveredOnceWithinTheLimit) {
  peers::make_test_ca(dir);
  ::setenv("SSL_CERT_FILE", (dir.path / "ca.pem").c_str(), 1);
  const std::string json_head = "200 OK\r\nContent-Type: application/json";
  const auto session = [&](std::string id) {
    return answer({response(json_head + "\r\nMcp-Session-Id: " + id,
                            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{}}})")});
  };
  const json::FreeValue script = {
      session("s1"),                           // initialize
      answer({response("202 Accepted", "")}),  // notifications/initialized
      answer({response(json_head,
                       R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo"}]}})")}),
      answer({response("404 Not Found", "")}),  // call 1: the session is gone
      session("s2"),                            // a fresh initialize
      answer({response("202 Accepted", "")}),   // notifications/initialized
      answer({response("500 Oops", "x")}),      // the call once more
      answer({response("404 Not Found", "")}),  // call 2: gone again
      answer({"HTTP/1.1 200 OK\r\n"}, "hold"),  // its fresh initialize never ends
  };
  auto canned = canned_peer(script);
  const auto port = canned.port;

  const fs::path plugins = dir.path / "plugins";
  fs::create_directories(plugins / "t.canned");
  std::ofstream(plugins / "t.canned" / "vaxo-plugin.json")
      << R"({"id":"t.canned","kind":"connector","connector":{"transport":"http","url":"https://localhost:)"
      << port << R"(/mcp"}})";
  std::ofstream(plugins / "plugins-choice.json") << R"({"connectors":["t.canned"]})";
  auto created = ConnectorManager::create(
      *rt, plugins, dir.path / "connectors-status.json",
      network::subscribe_network_changes(nullptr),
      std::make_unique<platform::keychain::FileKeychain>(dir.path / "keys"),
      ManagerTimes{.start = {}, .session_recovery = std::chrono::seconds(1)});
  ASSERT_TRUE(rt->block_on(reload_connectors(created.manager)));
  ASSERT_EQ(created.tool_list.borrow().size(), 1u);

  auto first =
      rt->block_on(app_call_result({1, "canned.echo", json::FreeValue::object()}, created.manager));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, app_call_error_result(1, "connector_http_500")) << first->content.dump();

  const auto began = std::chrono::steady_clock::now();
  auto second =
      rt->block_on(app_call_result({2, "canned.echo", json::FreeValue::object()}, created.manager));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, app_call_error_result(2, "connector_session_expired"))
      << second->content.dump();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  std::vector<std::string> methods;
  std::istringstream lines(canned.log());
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("request ")) continue;
    const auto body = parsed(parsed(line.substr(8))["body"].get<std::string>());
    methods.push_back(body["method"].get<std::string>());
  }
  EXPECT_EQ(methods,
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                      "tools/call", "initialize", "notifications/initialized",
                                      "tools/call", "tools/call", "initialize"}));
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kesu::device_agent::connectors
