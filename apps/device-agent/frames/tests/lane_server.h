// A WebSocket server in the test (or benchmark) process that stands in for the service's frames
// endpoint: it accepts connections on a loopback port, answers each Hello with the Welcome the
// test chooses and then runs the test's script on that connection, on a thread of its own, with
// Beast's blocking calls.
//
//   LaneServer server(welcome_for_lanes(7, 2), [](LaneServer::Session& s) {
//     while (auto m = s.read()) s.send_binary(ack_of(m->data));
//   });
//   settings.endpoint = server.endpoint();      // "http://127.0.0.1:PORT"
//
// The destructor shuts every connection down (a blocked read returns) and joins the threads.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kesu::device_agent::frames::testing {

class LaneServer {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  class Session {
   public:
    explicit Session(boost::asio::ip::tcp::socket socket) : ws_(std::move(socket)) {}
    // The request target ("/v1/device/frames?lane=2") and the Hello's text.
    std::string target;
    std::string hello;

    // The next message; none once the connection has ended or closed.
    std::optional<Message> read() {
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return std::nullopt;
      return Message{ws_.got_binary(), boost::beast::buffers_to_string(buffer.data())};
    }
    bool send_binary(std::string_view data) { return send(data, true); }
    bool send_text(std::string_view data) { return send(data, false); }
    void close() {
      boost::beast::error_code ec;
      ws_.close(boost::beast::websocket::close_code::normal, ec);
    }
    // Ends the connection without a close frame.
    void drop() { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }

   private:
    friend class LaneServer;
    bool send(std::string_view data, bool binary) {
      boost::beast::error_code ec;
      ws_.binary(binary);
      ws_.write(boost::asio::buffer(data.data(), data.size()), ec);
      return !ec;
    }
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  };

  // The Welcome's text for a Hello (parsed) and the request target.
  using Welcome = std::function<std::string(const nlohmann::json& hello, std::string_view target)>;
  using Script = std::function<void(Session&)>;

  LaneServer(Welcome welcome, Script script)
      : welcome_(std::move(welcome)),
        script_(std::move(script)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }
  LaneServer(const LaneServer&) = delete;
  LaneServer& operator=(const LaneServer&) = delete;
  ~LaneServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
  }

  // From now on every upgrade is refused with this HTTP status (0: accepted again).
  void refuse_with(unsigned status) { refuse_status_ = status; }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      boost::beast::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      {
        std::lock_guard lock(mutex_);
        fds_.push_back(socket.native_handle());
      }
      ++connections_;
      sessions_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    Session session(std::move(socket));
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::beast::error_code ec;
    http::read(session.ws_.next_layer(), buffer, request, ec);
    if (ec) return;
    session.target = std::string(request.target());
    if (const unsigned status = refuse_status_.load(); status != 0) {
      http::response<http::string_body> refusal{static_cast<http::status>(status), 11};
      refusal.set(http::field::content_type, "application/json");
      refusal.body() = "{}";
      refusal.prepare_payload();
      http::write(session.ws_.next_layer(), refusal, ec);
      return;
    }
    session.ws_.read_message_max(64u << 20);
    session.ws_.accept(request, ec);
    if (ec) return;
    auto hello = session.read();
    if (!hello) return;
    session.hello = hello->data;
    const auto parsed = nlohmann::json::parse(session.hello, nullptr, false);
    if (!session.send_text(welcome_(parsed, session.target))) return;
    script_(session);
  }

  Welcome welcome_;
  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<unsigned> refuse_status_{0};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::list<std::thread> sessions_;
};

// A Welcome that accepts a lane of the given link: the Hello's session, the fence, the lane
// count and RGB frames.
inline LaneServer::Welcome welcome_for_lanes(std::uint64_t fence, std::uint16_t lanes,
                                             bool rgb_frames = true) {
  return [=](const nlohmann::json& hello, std::string_view) {
    nlohmann::json w = {{"protocol_version", 4},
                        {"session_id", hello.value("session_id", "")},
                        {"fence", fence},
                        {"frame_lanes", lanes},
                        {"rgb_frames", rgb_frames}};
    return w.dump();
  };
}

// The 13-byte acknowledgement of a chunk message (its first 13 bytes with the tag 0xC2).
inline std::string ack_of(std::string_view chunk) {
  std::string ack(chunk.substr(0, 13));
  if (!ack.empty()) ack[0] = static_cast<char>(0xC2);
  return ack;
}

}  // namespace kesu::device_agent::frames::testing
