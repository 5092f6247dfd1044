// A stand-in for the service's remote relay in the test process: a WebSocket server on a loopback
// port that plays the relay and the mobile peer behind it, and the service's pairing mint (a POST
// to "/v1/remote/pair"). Every socket operation runs on the server's own thread; the test waits
// for connections and messages with time limits.
//
//   RelayServer relay;
//   relay.mint("s-1", 60s);                       // mint answers: this session, expiring in 60 s
//   relay.refuse({{503, std::nullopt}, {404, "text/html; charset=utf-8"}});  // then accepts
//   auto desktop = relay.accept(5s);              // the next accepted desktop socket
//   auto m = desktop->next(2s);                   // what it sent (reading happens only here)
//   desktop->send_binary(sealed);  desktop->close(1001);  desktop->masked_frame();
//
// A connection reads only while a next() waits or after one gave up waiting: a socket whose
// messages the test does not ask for stays silent (its pings go unanswered).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesu::device_agent::remote::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class RelayServer {
 public:
  struct Refusal {
    unsigned status = 503;
    std::optional<std::string> content_type;
  };

  struct Message {
    enum class Kind : std::uint8_t { text, binary, closed, ended } kind = Kind::ended;
    std::string data;
  };

  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    Connection(asio::io_context& io, tcp::socket socket) : io_(io), ws_(std::move(socket)) {}

    std::string target;
    std::string authorization;

    // The next message the desktop sent, waiting at most `limit`; none when nothing came.
    std::optional<Message> next(std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex_);
      if (arrived_.empty() && ended_) return Message{};
      if (!reading_ && arrived_.empty()) {
        reading_ = true;
        asio::post(io_, [self = shared_from_this()] { self->read_one(); });
      }
      if (!cv_.wait_for(lock, limit, [&] { return !arrived_.empty(); })) return std::nullopt;
      Message m = std::move(arrived_.front());
      arrived_.pop_front();
      return m;
    }

    void send_text(std::string data) { write(std::move(data), false); }
    void send_binary(std::string data) { write(std::move(data), true); }
    // A close frame with this code (0: without a code); does not wait for the answer.
    void close(std::uint16_t code) {
      run([self = shared_from_this(), code](std::promise<void>& done) {
        self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                              [self](beast::error_code) {});
        done.set_value();
      });
    }
    // A text frame with the mask bit set, which only a client may send.
    void masked_frame() {
      run([self = shared_from_this()](std::promise<void>& done) {
        static const unsigned char frame[] = {0x81,    0x85,    1,       2,       3,      4,
                                              'h' ^ 1, 'e' ^ 2, 'l' ^ 3, 'l' ^ 4, 'o' ^ 1};
        beast::error_code ec;
        asio::write(self->ws_.next_layer(), asio::buffer(frame), ec);
        done.set_value();
      });
    }
    // The end of the TCP connection without a close frame.
    void drop() {
      run([self = shared_from_this()](std::promise<void>& done) {
        beast::error_code ec;
        self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        done.set_value();
      });
    }

   private:
    friend class RelayServer;

    template <class F>
    void run(F f) {
      std::promise<void> done;
      auto finished = done.get_future();
      asio::post(io_, [&] { f(done); });
      finished.wait();
    }

    void write(std::string data, bool binary) {
      run([self = shared_from_this(), &data, binary](std::promise<void>& done) {
        auto payload = std::make_shared<std::string>(std::move(data));
        self->ws_.binary(binary);
        self->ws_.async_write(
            asio::buffer(*payload),
            [payload, &done](beast::error_code, std::size_t) { done.set_value(); });
      });
    }

    void read_one() {
      auto buffer = std::make_shared<beast::flat_buffer>();
      ws_.async_read(
          *buffer, [self = shared_from_this(), buffer](beast::error_code ec, std::size_t) {
            Message m;
            if (!ec) {
              m.kind = self->ws_.got_binary() ? Message::Kind::binary : Message::Kind::text;
              m.data = beast::buffers_to_string(buffer->data());
            } else if (ec == websocket::error::closed) {
              m.kind = Message::Kind::closed;
            }
            std::lock_guard lock(self->mutex_);
            self->reading_ = false;
            self->ended_ = self->ended_ || ec;
            self->arrived_.push_back(std::move(m));
            self->cv_.notify_all();
          });
    }

    asio::io_context& io_;
    websocket::stream<tcp::socket> ws_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> arrived_;
    bool reading_ = false;
    bool ended_ = false;
  };

  RelayServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  ~RelayServer() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next upgrades are answered with these refusals, in order; later ones are accepted.
  void refuse(std::vector<Refusal> refusals) {
    std::lock_guard lock(mutex_);
    refusals_.insert(refusals_.end(), refusals.begin(), refusals.end());
  }
  // From now on upgrade requests are read and never answered (true), or answered again (false).
  void stall(bool on) {
    std::lock_guard lock(mutex_);
    stalled_ = on;
  }
  // The upgrade requests stalled so far lose their connection without an answer.
  void drop_stalled() {
    std::promise<void> done;
    auto dropped = done.get_future();
    asio::post(io_, [this, &done] {
      for (auto& c : held_) {
        beast::error_code ignored;
        c->ws_.next_layer().close(ignored);
      }
      held_.clear();
      done.set_value();
    });
    dropped.wait();
  }

  // From now on a mint is answered 200 with this session id and an expiry `lifetime` after the
  // answer (until then 404).
  void mint(std::string session_id, std::chrono::milliseconds lifetime) {
    std::lock_guard lock(mutex_);
    mint_ = Mint{std::move(session_id), lifetime};
  }
  // How many mint requests have come.
  [[nodiscard]] std::size_t mints() const {
    std::lock_guard lock(mutex_);
    return mints_;
  }

  // The next accepted connection, waiting at most `limit`.
  std::shared_ptr<Connection> accept(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !accepted_.empty(); })) return nullptr;
    auto c = accepted_.front();
    accepted_.pop_front();
    return c;
  }

  // When each upgrade request arrived, refused, stalled or accepted.
  [[nodiscard]] std::vector<Clock::time_point> attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(io_, std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(connection->ws_.next_layer(), buffer, request,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (request.method() == http::verb::post && request.target() == "/v1/remote/pair") {
      co_await answer_mint(*connection);
      co_return;
    }
    std::optional<Refusal> refusal;
    bool stalled = false;
    {
      std::lock_guard lock(mutex_);
      attempts_.push_back(Clock::now());
      stalled = stalled_;
      if (!stalled && !refusals_.empty()) {
        refusal = refusals_.front();
        refusals_.pop_front();
      }
    }
    if (stalled) {
      held_.push_back(connection);  // open, never answered
      co_return;
    }
    if (refusal) {
      http::response<http::string_body> answer{static_cast<http::status>(refusal->status), 11};
      if (refusal->content_type) answer.set(http::field::content_type, *refusal->content_type);
      answer.body() = "{}";
      answer.prepare_payload();
      co_await http::async_write(connection->ws_.next_layer(), answer,
                                 asio::as_tuple(asio::use_awaitable));
      beast::error_code ignored;
      connection->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    connection->target = std::string(request.target());
    connection->authorization = std::string(request[http::field::authorization]);
    auto [accepted] =
        co_await connection->ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accepted) co_return;
    std::lock_guard lock(mutex_);
    accepted_.push_back(connection);
    cv_.notify_all();
  }

  asio::awaitable<void> answer_mint(Connection& connection) {
    std::optional<Mint> mint;
    {
      std::lock_guard lock(mutex_);
      ++mints_;
      mint = mint_;
    }
    http::response<http::string_body> answer{mint ? http::status::ok : http::status::not_found, 11};
    if (mint) {
      const auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch() + mint->lifetime)
                               .count();
      answer.set(http::field::content_type, "application/json");
      answer.body() = R"({"session_id":")" + mint->session_id + R"(","expires_at_ms":)" +
                      std::to_string(expires) + "}";
    }
    answer.keep_alive(false);
    answer.prepare_payload();
    co_await http::async_write(connection.ws_.next_layer(), answer,
                               asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    connection.ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  struct Mint {
    std::string session_id;
    std::chrono::milliseconds lifetime;
  };

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Refusal> refusals_;
  bool stalled_ = false;
  std::vector<std::shared_ptr<Connection>> held_;
  std::deque<std::shared_ptr<Connection>> accepted_;
  std::vector<Clock::time_point> attempts_;
  std::optional<Mint> mint_;
  std::size_t mints_ = 0;
};

}  // namespace kesu::device_agent::remote::testing
