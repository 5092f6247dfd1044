// The connector host's hot paths against references doing the same work in the same run:
//   - echo round trips through connector_request to the reference server over standard streams
//     (server-everything) and to the https peer (the SDK's McpServer with a test CA), against the
//     SDK's own client making the same calls to the same server program (time per call, after
//     the same warm-up on both sides);
//   - the awaited message of a 4 MiB event stream fed in 1 KiB pieces, against the same stream
//     in one piece.
// Needs node and the pinned npm packages of tools/peers (scripts/install-deps installs them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json/reader.h"
#include "device-agent/connectors/event_stream.h"
#include "device-agent/connectors/start.h"

extern char** environ;

namespace {

namespace connectors = kesu::device_agent::connectors;
namespace async = kesu::base::async;
namespace json = kesu::base::json;
namespace fs = std::filesystem;

constexpr int kWarmup = 200;
constexpr int kCalls = 1000;
const std::string kPeers = std::string(KESU_SOURCE_DIR) + "/tools/peers";
const std::string kEverything =
    kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The https peer, its test CA and its port, for the whole run.
struct HttpsPeer {
  fs::path dir;
  pid_t pid = -1;
  int port = 0;

  HttpsPeer() {
    char pattern[] = "/tmp/kesu-connector-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::system(("sh " + kPeers + "/make-test-ca.sh " + dir.native()).c_str());
    const auto log = dir / "https.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/zero", O_RDONLY, 0);  // never ends
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string script = kPeers + "/mcp/https-server.mjs", cert = (dir / "localhost.pem").native(),
                key = (dir / "localhost.key").native();
    char node[] = "node", c[] = "--cert", k[] = "--key";
    char* argv[] = {node, script.data(), c, cert.data(), k, key.data(), nullptr};
    ::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(log);
      std::string word;
      if (in >> word >> port && word == "listening") break;
      port = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  }
  ~HttpsPeer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string url() const { return "https://localhost:" + std::to_string(port) + "/mcp"; }
};

HttpsPeer& https_peer() {
  static HttpsPeer peer;
  return peer;
}

async::Runtime& runtime() {
  static auto rt = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return std::move(async::Runtime::create({.worker_threads = 2}).value());
  }();
  return *rt;
}

// `count` echo calls one after the other; the seconds they took.
boost::asio::awaitable<double> echo_calls(std::shared_ptr<connectors::ConnectorTransport> transport,
                                          int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::string method = "tools/call";
    json::FreeValue params = {{"arguments", {{"message", "hi"}}}, {"name", "echo"}};
    auto outcome =
        co_await connectors::connector_request(*transport, std::move(method), std::move(params));
    if (!outcome) co_return -1.0;
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A started connector for the whole run, warmed up.
std::shared_ptr<connectors::ConnectorTransport> started(const connectors::ConnectorConfig& config) {
  auto outcome = runtime()
                     .block_on(connectors::start_connector(
                         runtime(), config, kesu::network::subscribe_network_changes(nullptr)))
                     .value();
  if (!outcome) return nullptr;
  auto transport = outcome->transport;
  (void)runtime().block_on(echo_calls(transport, kWarmup));
  return transport;
}

void ours(benchmark::State& state,
          const std::shared_ptr<connectors::ConnectorTransport>& transport) {
  if (!transport) return state.SkipWithError("the connector did not start");
  for (auto _ : state) {
    const double seconds = runtime().block_on(echo_calls(transport, kCalls)).value();
    if (seconds < 0) return state.SkipWithError("a call failed");
    state.SetIterationTime(seconds / kCalls);  // per call
  }
}

void reference(benchmark::State& state, const std::string& environment, const std::string& target) {
  for (auto _ : state) {
    const std::string text = output_of(
        "cd " + kPeers + " && " + environment + " node mcp/sdk-client.mjs --name x --warmup " +
        std::to_string(kWarmup) + " --calls " + std::to_string(kCalls) +
        " --tool echo --arguments '{\"message\":\"hi\"}' " + target);
    auto result = json::read_free(text);
    if (!result || !result->contains("seconds")) return state.SkipWithError("sdk-client failed");
    state.SetIterationTime((*result)["seconds"].get<double>() / kCalls);
  }
}

void BM_EchoStdio_ConnectorRequest(benchmark::State& state) {
  static const auto transport = [] {
    static connectors::ConnectorConfig config;
    config.plugin_id = config.name = "everything";
    config.spec.transport = "stdio";
    config.spec.command = "node";
    config.spec.args = {kEverything};
    config.plugin_dir = kPeers;
    return started(config);
  }();
  ours(state, transport);
}
void BM_EchoStdio_SdkClient(benchmark::State& state) {
  reference(state, "", "--stdio node " + kEverything);
}

void BM_EchoHttps_ConnectorRequest(benchmark::State& state) {
  static const auto transport = [] {
    static connectors::ConnectorConfig config;
    config.plugin_id = config.name = "https";
    config.spec.transport = "http";
    config.spec.url = https_peer().url();
    return started(config);
  }();
  ours(state, transport);
}
void BM_EchoHttps_SdkClient(benchmark::State& state) {
  reference(state, "NODE_EXTRA_CA_CERTS=" + (https_peer().dir / "ca.pem").native(),
            "--http " + https_peer().url());
}

// An event stream of just under 4 MiB: notifications of about 1 KiB, then the awaited answer.
const std::string& event_stream() {
  static const std::string text = [] {
    std::string notice =
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
        "message\",\"params\":{\"data\":\"" +
        std::string(900, 'n') + "\"}}\n\n";
    const std::string answer = "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"ok\":true}}\n\n";
    std::string stream;
    while (stream.size() + notice.size() + answer.size() <
           connectors::EventStreamReader::kMaxUnused)
      stream += notice;
    return stream + answer;
  }();
  return text;
}

void read_stream(benchmark::State& state, std::size_t piece) {
  const auto& stream = event_stream();
  for (auto _ : state) {
    connectors::EventStreamReader reader(7);
    std::optional<json::FreeValue> found;
    for (std::size_t at = 0; at < stream.size() && !found; at += piece) {
      auto fed = reader.feed(std::string_view(stream).substr(at, piece));
      if (!fed) return state.SkipWithError(fed.error().c_str());
      found = std::move(*fed);
    }
    if (!found) return state.SkipWithError("no answer");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
void BM_EventStream_KiBPieces(benchmark::State& state) {
  read_stream(state, 1024);
}
void BM_EventStream_OnePiece(benchmark::State& state) {
  read_stream(state, event_stream().size());
}

}  // namespace

BENCHMARK(BM_EchoStdio_ConnectorRequest)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoStdio_SdkClient)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoHttps_ConnectorRequest)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoHttps_SdkClient)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventStream_KiBPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventStream_OnePiece)->Unit(benchmark::kMillisecond);
