// Relay tunnels: 256 MiB each way through the agent's relay session and one tunnel (the bench
// plays the service's relay over Beast; the tunnel's provider is a loopback sink or source),
// against the same sender and sink through socat (TCP-LISTEN:P,reuseaddr TCP:127.0.0.1:SINK,
// TCP_NODELAY on both of its sides as on the agent's),
// and the round trip of a 64 KiB echo both ways. Direct mode: a 50 MB answer of the HTTPS
// provider peer (Node, the development test CA) relayed as frames into the relay outbox,
// against curl fetching the same answer from the same provider.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/async/runtime.h"
#include "device-agent/relay/direct_request.h"
#include "device-agent/relay/relay_link.h"
#include "device-agent/relay/relay_session.h"

namespace {

namespace relay = kesu::device_agent::relay;
namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using Tcp = asio::ip::tcp;

constexpr std::size_t kTotal = std::size_t{256} << 20;
constexpr std::size_t kChunk = 65'536;

// A loopback TCP peer on its own thread: sink (reads and counts), source (writes kTotal, then
// closes) or echo.
class Peer {
 public:
  enum class Kind { sink, source, echo };
  explicit Peer(Kind kind) : kind_(kind) {
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  // Closing the acceptor does not wake a thread blocked in accept(): a last connection does,
  // and the thread, seeing the stop flag, leaves.
  ~Peer() {
    stopping_ = true;
    boost::system::error_code ignored;
    Tcp::socket wake(io_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<std::size_t> received{0};

 private:
  void run() {
    std::vector<char> buffer(kChunk);
    for (;;) {
      boost::system::error_code ec;
      Tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      s.set_option(Tcp::no_delay(true), ec);
      if (kind_ == Kind::source) {
        for (std::size_t at = 0; at < kTotal && !ec; at += kChunk)
          asio::write(s, asio::buffer(buffer), ec);
        continue;
      }
      for (;;) {
        auto n = s.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        received += n;
        if (kind_ == Kind::echo) asio::write(s, asio::buffer(buffer.data(), n), ec);
      }
    }
  }
  Kind kind_;
  std::atomic<bool> stopping_{false};
  asio::io_context io_;
  Tcp::acceptor acceptor_{io_, Tcp::v4()};
  std::thread thread_;
};

// The agent's relay session connected to this thread, which plays the service.
class RelayRig {
 public:
  explicit RelayRig(std::uint16_t provider_port) {
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    rt_ = std::move(*kesu::base::async::Runtime::create({.worker_threads = 2}));
    auto [tx, rx] = kesu::base::async::watch::channel(false);
    shutdown_tx_.emplace(std::move(tx));
    shutdown_rx_.emplace(std::move(rx));
    auto endpoint = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    auto run = [](kesu::base::async::Runtime& rt, std::string endpoint, std::uint16_t port,
                  kesu::base::async::watch::Receiver<bool>& shutdown) -> asio::awaitable<int> {
      auto token = kesu::device_link::SecretToken::create(std::string("bench-token"));
      auto hello = kesu::device_link::protocol::Hello::for_session(
          {"tenant", "device", "0123456789abcdef0123456789abcdef", "clock"},
          kesu::device_link::protocol::DeviceStartKind::automatic);
      kesu::device_agent::link::ChannelTarget target{endpoint, true, relay::kRelayPath,
                                                     relay::kRelayMessageLimit};
      auto shared_token = std::make_shared<const kesu::device_link::SecretToken>(std::move(*token));
      auto opened = co_await kesu::device_agent::link::connect_channel(rt, std::move(target),
                                                                       shared_token, hello);
      if (!opened) co_return 1;
      relay::RelaySessionConfig config;
      config.provider_host = "127.0.0.1";
      config.provider_port = port;
      (void)co_await relay::relay_loop(rt, std::move(opened->channel), shutdown, std::move(config));
      co_return 0;
    };
    task_ = rt_->spawn(run(*rt_, endpoint, provider_port, *shutdown_rx_));
    Tcp::socket s(io_);
    acceptor_.accept(s);
    // Like the agent's end; without it a 64 KiB round trip waits on delayed acknowledgements.
    s.set_option(Tcp::no_delay(true));
    ws_ = std::make_unique<ws::stream<Tcp::socket>>(std::move(s));
    // One frame per message, as the service's WebSocket server sends them (Beast would cut every
    // message into 4 KiB frames, which the agent then reads one header at a time).
    ws_->auto_fragment(false);
    ws_->accept();
    auto hello = nlohmann::json::parse(read_text());
    nlohmann::json welcome = {
        {"protocol_version", 4}, {"session_id", hello["session_id"]}, {"fence", 1}};
    ws_->text(true);
    ws_->write(asio::buffer(welcome.dump()));
  }
  ~RelayRig() {
    shutdown_tx_->send_replace(true);
    (void)task_.blocking_join();
  }

  std::string read_text() {
    for (;;) {
      boost::beast::flat_buffer b;
      ws_->read(b);
      if (ws_->got_text()) return boost::beast::buffers_to_string(b.data());
    }
  }
  void send_text(const nlohmann::json& message) {
    ws_->text(true);
    ws_->write(asio::buffer(message.dump()));
  }
  void send_frame(std::uint64_t stream, const std::string& data) {
    auto frame = relay::relay_binary_frame(stream, data);
    ws_->binary(true);
    ws_->write(asio::buffer(frame.data));
  }
  // Payload bytes of binary frames of the stream, until `want` arrived.
  void receive(std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
      boost::beast::flat_buffer b;
      ws_->read(b);
      if (ws_->got_binary()) got += b.size() - relay::kStreamIdBytes;
    }
  }
  void open(std::uint64_t stream) {
    send_text({{"type", "open"}, {"stream", stream}});
    while (nlohmann::json::parse(read_text())["type"] != "opened") {
    }
  }
  void close(std::uint64_t stream) {
    send_text({{"type", "close"}, {"stream", stream}});
    for (;;) {
      boost::beast::flat_buffer b;
      ws_->read(b);
      if (ws_->got_text() &&
          nlohmann::json::parse(boost::beast::buffers_to_string(b.data()))["type"] == "closed")
        return;
    }
  }

 private:
  asio::io_context io_;
  Tcp::acceptor acceptor_{io_, Tcp::v4()};
  std::unique_ptr<kesu::base::async::Runtime> rt_;
  std::optional<kesu::base::async::watch::Sender<bool>> shutdown_tx_;
  std::optional<kesu::base::async::watch::Receiver<bool>> shutdown_rx_;
  kesu::base::async::Task<int> task_;
  std::unique_ptr<ws::stream<Tcp::socket>> ws_;
};

// socat forwarding a loopback port to the peer, for the reference.
class Socat {
 public:
  explicit Socat(std::uint16_t target) {
    asio::io_context io;
    Tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = probe.local_endpoint().port();
    probe.close();
    std::string listen =
        "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,nodelay";
    std::string connect = "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay";
    char* argv[] = {const_cast<char*>("socat"), listen.data(), connect.data(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Until it listens: the port can no longer be bound (a probing connection would take the
    // one connection socat serves).
    for (int i = 0; i < 200; ++i) {
      Tcp::acceptor taken(io);
      boost::system::error_code ec;
      taken.open(Tcp::v4(), ec);
      taken.bind({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (ec == asio::error::address_in_use) break;
      taken.close(ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Socat() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

void BM_Tunnel_Upload_Relay(benchmark::State& state) {
  Peer sink(Peer::Kind::sink);
  RelayRig rig(sink.port());
  const std::string chunk(kChunk, 'u');
  std::uint64_t stream = 0;
  for (auto _ : state) {
    const auto before = sink.received.load();
    rig.open(++stream);
    // The service keeps what the tunnel has not written yet under the stream's 4 MiB budget
    // (more closes the stream): 3 MiB in flight at most.
    for (std::size_t at = 0; at < kTotal; at += kChunk) {
      while (at - (sink.received.load() - before) > (std::size_t{3} << 20))
        std::this_thread::yield();
      rig.send_frame(stream, chunk);
    }
    while (sink.received.load() - before < kTotal) std::this_thread::yield();
    state.PauseTiming();
    rig.close(stream);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_Tunnel_Upload_Socat(benchmark::State& state) {
  Peer sink(Peer::Kind::sink);
  const std::string chunk(kChunk, 'u');
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    Tcp::socket s(io);
    // socat serves one connection and ends; a fresh one for each round.
    Socat round(sink.port());
    if (!round.ok()) return state.SkipWithError("socat did not start");
    s.connect({asio::ip::make_address("127.0.0.1"), round.port()});
    s.set_option(Tcp::no_delay(true));
    const auto before = sink.received.load();
    state.ResumeTiming();
    for (std::size_t at = 0; at < kTotal; at += kChunk) asio::write(s, asio::buffer(chunk));
    while (sink.received.load() - before < kTotal) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_Tunnel_Download_Relay(benchmark::State& state) {
  Peer source(Peer::Kind::source);
  RelayRig rig(source.port());
  std::uint64_t stream = 0;
  for (auto _ : state) {
    rig.open(++stream);
    rig.receive(kTotal);
    state.PauseTiming();
    rig.close(stream);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_Tunnel_Download_Socat(benchmark::State& state) {
  Peer source(Peer::Kind::source);
  std::vector<char> buffer(kChunk);
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    Socat round(source.port());
    if (!round.ok()) return state.SkipWithError("socat did not start");
    Tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), round.port()});
    state.ResumeTiming();
    std::size_t got = 0;
    boost::system::error_code ec;
    while (got < kTotal && !ec) got += s.read_some(asio::buffer(buffer), ec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_Echo64KiB_Relay(benchmark::State& state) {
  Peer echo(Peer::Kind::echo);
  RelayRig rig(echo.port());
  rig.open(1);
  const std::string chunk(kChunk, 'e');
  for (auto _ : state) {
    rig.send_frame(1, chunk);
    rig.receive(kChunk);
  }
  rig.close(1);
}

void BM_Echo64KiB_Socat(benchmark::State& state) {
  Peer echo(Peer::Kind::echo);
  Socat round(echo.port());
  if (!round.ok()) return state.SkipWithError("socat did not start");
  asio::io_context io;
  Tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), round.port()});
  s.set_option(Tcp::no_delay(true));
  const std::string chunk(kChunk, 'e');
  std::vector<char> back(kChunk);
  for (auto _ : state) {
    asio::write(s, asio::buffer(chunk));
    asio::read(s, asio::buffer(back));
  }
}

// --- direct mode --------------------------------------------------------------------------

constexpr std::size_t kDirectBody = 50'000'000;

std::string anchors(const char* name) {
  return std::string(KESU_ANCHORS_DIR) + "/" + name;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/zero", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The HTTPS provider peer answering every request with a 50 MB body.
class Provider {
 public:
  Provider() {
    ::setenv("SSL_CERT_FILE", anchors("ca.pem").c_str(), 1);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                          "all_proxy", "SSL_CERT_DIR"})
      ::unsetenv(v);
    dir_ = std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "scenario.json")
        << R"({"answers": [{"status": 200, "headers": {"content-type": "application/json"},)"
        << R"( "bytes": )" << kDirectBody << R"(, "parts": 50}]})";
    const auto out = (dir_ / "provider.out").native();
    pid_ = spawn({"node", std::string(KESU_SOURCE_DIR) + "/tools/peers/provider/https.mjs",
                  "--port", "0", "--tls", anchors("localhost.pem"), anchors("localhost.key"),
                  "--scenario", (dir_ / "scenario.json").native()},
                 out);
    for (int i = 0; i < 200 && port_ == 0 && pid_ > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(out);
      std::string word, port;
      if (in >> word >> port && word == "listening") port_ = std::atoi(port.c_str());
    }
  }
  ~Provider() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

void BM_Direct50MB_Relay(benchmark::State& state) {
  Provider provider;
  if (provider.port() == 0) return state.SkipWithError("the provider did not start");
  auto rt = std::move(*kesu::base::async::Runtime::create({.worker_threads = 2}));
  auto context = std::make_shared<relay::DirectContext>();
  context->provider_base_url = "https://localhost:" + std::to_string(provider.port());
  context->frames = std::make_shared<relay::RelayFrameStore>();
  context->clients = kesu::proxy::DirectClientCache::create(
      rt->executor(), kesu::proxy::http_client_without_proxy(rt->executor()), context->network);
  std::uint64_t stream = 0;
  for (auto _ : state) {
    auto run = [](kesu::base::async::Runtime& rt,
                  std::shared_ptr<const relay::DirectContext> context,
                  std::uint64_t stream) -> asio::awaitable<std::size_t> {
      kesu::device_link::protocol::RelayServerMessage::DirectOpen open;
      open.stream = stream;
      open.path = std::string(relay::kDirectPath);
      open.authorization = kesu::base::SecretString::from("Bearer bench");
      open.template_bytes = 2;
      auto [input_tx, input] = relay::stream_input(relay::kDirectInputBudget);
      (void)input_tx.push("{}");
      auto [tx, rx] = kesu::base::async::channel<relay::RelayMessage>(relay::kOutboxCapacity);
      auto task = rt.spawn(relay::direct_request_task(rt, std::move(open), std::move(input),
                                                      std::move(context), std::move(tx)));
      std::size_t bytes = 0;
      for (;;) {
        auto message = co_await rx.recv();
        if (!message) break;
        if (message->binary) bytes += message->data.size() - relay::kStreamIdBytes;
      }
      co_return bytes;
    };
    auto bytes = rt->block_on(run(*rt, context, ++stream));
    if (!bytes || *bytes != kDirectBody)
      return state.SkipWithError("the body did not arrive whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDirectBody));
}

void BM_Direct50MB_Curl(benchmark::State& state) {
  Provider provider;
  if (provider.port() == 0) return state.SkipWithError("the provider did not start");
  const auto url = "https://localhost:" + std::to_string(provider.port()) + "/v1/chat/completions";
  for (auto _ : state) {
    pid_t pid = spawn({"curl", "-sS", "--fail-with-body", "-o", "/dev/null", "--cacert",
                       anchors("ca.pem"), "-H", "Content-Type: application/json", "-d", "{}", url},
                      "/dev/null");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
      return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDirectBody));
}

}  // namespace

BENCHMARK(BM_Direct50MB_Relay)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct50MB_Curl)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel_Upload_Relay)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel_Upload_Socat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel_Download_Relay)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel_Download_Socat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo64KiB_Relay)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Echo64KiB_Socat)->UseRealTime()->Unit(benchmark::kMicrosecond);
