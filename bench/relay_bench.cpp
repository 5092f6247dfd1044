// Relay tunnels: 256 MiB each way through the agent's relay session and one tunnel (the bench
// plays the service's relay over Beast; the tunnel's provider is a loopback sink or source),
// against the same sender and sink through socat (TCP-LISTEN:P,reuseaddr TCP:127.0.0.1:SINK),
// and the round trip of a 64 KiB echo both ways.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/async/runtime.h"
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
  ~Peer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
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
      if (ec) return;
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
      auto opened = co_await kesu::device_agent::link::connect_channel(rt, std::move(target),
                                                                       *token, hello);
      if (!opened) co_return 1;
      relay::RelaySessionConfig config;
      config.provider_host = "127.0.0.1";
      config.provider_port = port;
      (void)co_await relay::relay_loop(rt, std::move(opened->channel), shutdown,
                                       std::move(config));
      co_return 0;
    };
    task_ = rt_->spawn(run(*rt_, endpoint, provider_port, *shutdown_rx_));
    Tcp::socket s(io_);
    acceptor_.accept(s);
    ws_ = std::make_unique<ws::stream<Tcp::socket>>(std::move(s));
    ws_->accept();
    auto hello = nlohmann::json::parse(read_text());
    nlohmann::json welcome = {{"protocol_version", 4}, {"session_id", hello["session_id"]},
                              {"fence", 1}};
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
    std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr";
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
    for (std::size_t at = 0; at < kTotal; at += kChunk) rig.send_frame(stream, chunk);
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

}  // namespace

BENCHMARK(BM_Tunnel_Upload_Relay)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel_Upload_Socat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel_Download_Relay)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel_Download_Socat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo64KiB_Relay)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Echo64KiB_Socat)->UseRealTime()->Unit(benchmark::kMicrosecond);
