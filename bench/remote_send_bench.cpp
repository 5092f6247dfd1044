// send_remote_message of a frame_jpeg whose Base64 text is 1,500,000 characters (the largest a
// frame may carry) over the session's socket (link::DeviceChannel, 128 KiB write buffer) to a
// WebSocket reader in this process: the message written as JSON, sealed, its plaintext wiped, the
// sealed frame sent. Reference, in the same iteration against the same reader: the same JSON
// text, already written, sealed with EVP AES-256-GCM (the remote frame's header, nonce and
// associated data) and sent with one plain Beast write on the caller's thread (same write
// buffer). Each side is timed until its write has ended; the reader then answers with one byte,
// outside the timing, so that every send starts with the connection drained. `ratio` is ours over
// the reference (goal: at most 1.5), for runtimes of 1, 2 and 8 worker threads: the session's
// writes run on the socket's own strand, and with more threads its steps hop between them.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "base/async/runtime.h"
#include "base/base64.h"
#include "device-agent/remote/session_messages.h"
#include "device-agent/remote/transport.h"
#include "device-link/remote/remote.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace protocol = kesu::device_link::protocol;
namespace records = kesu::device_link::remote;
namespace remote = kesu::device_agent::remote;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBase64Characters = 1'500'000;

// Reads every message of every connection and answers it with one byte.
class Reader {
 public:
  Reader() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        beast::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        sessions_.emplace_back([s = std::move(socket)]() mutable { serve(std::move(s)); });
      }
    });
  }
  ~Reader() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the accepting thread
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void serve(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::error_code ec;
    ws.read_message_max(4 << 20);
    ws.accept(ec);
    ws.binary(true);
    while (!ec) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (!ec) ws.write(asio::buffer("k", 1), ec);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

// The reference: a remote frame sealed by hand with EVP, sent with one Beast write.
class Reference {
 public:
  Reference(std::uint16_t port, std::vector<std::uint8_t> key, std::string binding)
      : ws_(io_), key_(std::move(key)), binding_(std::move(binding)) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.write_buffer_bytes(remote::kRemoteSocketBuffer);  // the session socket's setting
    ws_.handshake("127.0.0.1", "/reference");
    ws_.binary(true);
    ctx_ = EVP_CIPHER_CTX_new();
  }
  ~Reference() { EVP_CIPHER_CTX_free(ctx_); }

  // Seals and writes one message; its time in `seconds`. Then waits for the reader's answer.
  bool send(const std::string& json, double& seconds) {
    const auto start = Clock::now();
    std::vector<std::uint8_t> frame(17 + json.size() + 16);
    std::memcpy(frame.data(), "VAXOREM1", 8);
    frame[8] = 1;
    const std::uint64_t sequence = ++sequence_;
    for (int i = 0; i < 8; ++i) frame[9 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    std::uint8_t nonce[12] = {frame[8]};
    std::memcpy(nonce + 4, frame.data() + 9, 8);
    int n = 0;
    bool ok =
        EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx_, nullptr, &n, frame.data(), 17) == 1 &&
        EVP_EncryptUpdate(ctx_, nullptr, &n, reinterpret_cast<const std::uint8_t*>(binding_.data()),
                          static_cast<int>(binding_.size())) == 1 &&
        EVP_EncryptUpdate(ctx_, frame.data() + 17, &n,
                          reinterpret_cast<const std::uint8_t*>(json.data()),
                          static_cast<int>(json.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx_, frame.data() + 17 + n, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, frame.data() + frame.size() - 16) == 1;
    beast::error_code ec;
    ws_.write(asio::buffer(frame), ec);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    buffer_.clear();
    if (!ec) ws_.read(buffer_, ec);
    return ok && !ec;
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::vector<std::uint8_t> key_;
  std::string binding_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::uint64_t sequence_ = 0;
  beast::flat_buffer buffer_;
};

protocol::DesktopToRemote frame_message() {
  std::mt19937_64 random(5);
  std::vector<std::uint8_t> jpeg(kBase64Characters / 4 * 3);
  for (auto& b : jpeg) b = static_cast<std::uint8_t>(random());
  return {
      protocol::DesktopToRemote::FrameJpeg{.revision = 42,
                                           .width = 1280,
                                           .height = 720,
                                           .captured_at_ms = 1'700'000'000'000,
                                           .jpeg_b64 = kesu::base::base64::encode_standard(jpeg)}};
}

void BM_SendRemoteMessage(benchmark::State& state) {
  // Sealed frames are megabytes: the heap keeps such blocks instead of mapping them anew.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  Reader reader;
  auto rt = *kesu::base::async::Runtime::create(
      {.worker_threads = static_cast<std::size_t>(state.range(0))});
  const auto message = frame_message();
  const std::string json(message.serialize()->view());
  const std::string binding = "session-1";
  const std::vector<std::uint8_t> key(32, 0x5a);
  auto cipher = records::RemoteSessionCipher::for_testing_from_keys(
      {binding.begin(), binding.end()}, kesu::base::SecretBytes::from(std::string(32, 'Z')),
      kesu::base::SecretBytes::from(std::string(32, 'z')), records::RemoteRole::Desktop);
  auto token = kesu::device_link::SecretToken::create(std::string("tok"));
  auto opened = rt->block_on(
      [](kesu::base::async::Runtime& r, std::uint16_t port, const kesu::device_link::SecretToken& t)
          -> asio::awaitable<std::optional<kesu::device_agent::link::DeviceChannel>> {
        auto socket = co_await remote::open_remote_socket(
            r, "ws://127.0.0.1:" + std::to_string(port) + "/v1/remote/ws/s?role=desktop", t,
            std::chrono::seconds(5));
        if (!socket) co_return std::nullopt;
        co_return std::move(*socket);
      }(*rt, reader.port(), *token));
  if (!opened || !*opened) return state.SkipWithError("the session socket did not open");
  auto& channel = **opened;
  Reference reference(reader.port(), key, binding);

  double ours = 0, theirs = 0;
  auto send_ours = [&]() -> asio::awaitable<bool> {
    const auto start = Clock::now();
    auto sent =
        co_await remote::send_remote_message(message, cipher, channel, remote::kRemoteSendLimit);
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    auto answer = co_await channel.next();
    co_return sent.has_value() && answer.has_value();
  };
  for (auto _ : state) {
    if (!rt->block_on(send_ours()).value_or(false)) return state.SkipWithError("our send failed");
    if (!reference.send(json, theirs)) return state.SkipWithError("the reference's send failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["ours_ms"] = 1000 * ours / static_cast<double>(state.iterations());
  state.counters["reference_ms"] = 1000 * theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / theirs;
  state.counters["message_bytes"] = static_cast<double>(json.size());
  channel.drop();
  rt->shutdown();
}

}  // namespace

BENCHMARK(BM_SendRemoteMessage)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
