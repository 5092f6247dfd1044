#include "device-agent/link/device_channel.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "device-agent/run/device_error_log.h"
#include "net/deadline.h"

namespace kesu::device_agent::link {
namespace {

namespace beast = proxy::beast;
namespace websocket = proxy::websocket;
namespace protocol = device_link::protocol;
using WriteResult = std::expected<void, beast::error_code>;

// Arrivals waiting for the owner; the reader stops reading while this many are queued.
constexpr std::size_t kIncomingQueue = 8;

std::optional<proxy::Clock::time_point> deadline_in(std::chrono::nanoseconds limit) {
  return proxy::deadline_after(limit);
}

bool names_html(std::string_view content_type) {
  if (content_type.empty()) return false;
  std::string lower;
  for (char c : content_type) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
    lower.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : c);
  }
  return lower.find("text/html") != std::string::npos;
}

}  // namespace

struct DeviceChannel::Core {
  Core(asio::any_io_executor ex, proxy::WsConnection c)
      : strand(asio::make_strand(std::move(ex))), connection(std::move(c)) {}
  asio::strand<asio::any_io_executor> strand;
  proxy::WsConnection connection;

  void close_socket() {
    beast::error_code ignored;
    connection.socket().close(ignored);
  }
};

namespace {

// Reads until the connection ends, queuing every arrival; the last one is the end.
asio::awaitable<void> read_loop(std::shared_ptr<DeviceChannel::Core> core,
                                base::async::Sender<Incoming> tx) {
  // Pings and pongs are noticed as they pass (Beast answers pings itself); when the queue is
  // full the notice is dropped, the queued messages tell as much.
  core->connection.visit([&](auto& ws) {
    ws.control_callback([tx](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;
      Incoming notice;
      notice.kind =
          kind == websocket::frame_type::ping ? Incoming::Kind::ping : Incoming::Kind::pong;
      notice.payload.assign(payload.data(), payload.size());
      (void)tx.try_send(std::move(notice));
    });
  });
  for (;;) {
    beast::flat_buffer buffer;
    auto read = co_await core->connection.read(buffer);
    if (!read) {
      Incoming end;
      if (read.error() == websocket::error::closed) {
        end.kind = Incoming::Kind::close;
        const auto reason = core->connection.visit([](auto& ws) { return ws.reason(); });
        if (reason.code != websocket::close_code::none)
          end.close = CloseFrame{static_cast<std::uint16_t>(reason.code),
                                 std::string(reason.reason.data(), reason.reason.size())};
      }
      auto op = tx.send(std::move(end));
      (void)co_await std::move(op);
      break;
    }
    Incoming message;
    message.kind = core->connection.visit([](auto& ws) { return ws.got_binary(); })
                       ? Incoming::Kind::binary
                       : Incoming::Kind::text;
    message.payload = beast::buffers_to_string(buffer.data());
    auto op = tx.send(std::move(message));
    if (!co_await std::move(op)) break;  // the owner is gone
  }
  core->connection.visit([](auto& ws) { ws.control_callback(); });
  core->close_socket();
}

asio::awaitable<WriteResult> write_on_strand(std::shared_ptr<DeviceChannel::Core> core,
                                             std::string text) {
  co_return co_await core->connection.write(text, false);
}

asio::awaitable<WriteResult> write_binary_on_strand(std::shared_ptr<DeviceChannel::Core> core,
                                                    std::shared_ptr<const std::string> data) {
  co_return co_await core->connection.write(*data, true);
}

asio::awaitable<WriteResult> write_bytes_on_strand(std::shared_ptr<DeviceChannel::Core> core,
                                                   std::vector<std::uint8_t> data) {
  const std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  co_return co_await core->connection.write(view, true);
}

asio::awaitable<WriteResult> ping_on_strand(std::shared_ptr<DeviceChannel::Core> core,
                                            std::string payload) {
  websocket::ping_data data(payload.data(), payload.size());
  auto op = core->connection.visit(
      [&](auto& ws) { return ws.async_ping(data, asio::as_tuple(asio::use_awaitable)); });
  auto [ec] = co_await std::move(op);
  if (ec) co_return std::unexpected(ec);
  co_return WriteResult{};
}

asio::awaitable<WriteResult> close_on_strand(std::shared_ptr<DeviceChannel::Core> core) {
  co_return co_await core->connection.close(websocket::close_reason(websocket::close_code::none));
}

// What a cancelled operation leaves of the connection.
enum class WhenCancelled : std::uint8_t { keep_socket, end_socket };

// Runs one write on the channel's strand for the calling task, which may be cancelled meanwhile
// (a deadline, an aborted task). Asio 1.81 forwards such a cancellation to a coroutine spawned on
// another executor by posting a raw pointer into the caller's cancellation slot, which the caller
// frees when it resumes: a cancellation that races the write's completion would then be emitted
// from freed memory. Here the forwarded signal is shared by the caller's slot and the posted
// emission, so it lives as long as either needs it. With end_socket, a cancellation also closes
// the socket, which ends every operation on it whether or not the signal reached the operation.
asio::awaitable<WriteResult> on_strand(const std::shared_ptr<DeviceChannel::Core>& core,
                                       asio::awaitable<WriteResult> work,
                                       WhenCancelled when_cancelled = WhenCancelled::keep_socket) {
  auto forward = std::make_shared<asio::cancellation_signal>();
  auto caller = (co_await asio::this_coro::cancellation_state).slot();
  if (caller.is_connected()) {
    caller.assign([forward, core, when_cancelled](asio::cancellation_type type) {
      asio::post(core->strand, [forward, core, when_cancelled, type] {
        forward->emit(type);
        if (when_cancelled == WhenCancelled::end_socket) core->close_socket();
      });
    });
  }
  auto token = asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(core->strand, std::move(work), token);
}

}  // namespace

DeviceChannel::DeviceChannel(asio::any_io_executor executor, proxy::WsConnection connection)
    : core_(std::make_shared<Core>(std::move(executor), std::move(connection))) {
  auto [tx, rx] = base::async::channel<Incoming>(kIncomingQueue);
  incoming_ = std::make_unique<base::async::Receiver<Incoming>>(std::move(rx));
  asio::co_spawn(core_->strand, read_loop(core_, std::move(tx)), asio::detached);
}

DeviceChannel& DeviceChannel::operator=(DeviceChannel&& other) noexcept {
  if (this != &other) {
    drop();
    core_ = std::move(other.core_);
    incoming_ = std::move(other.incoming_);
  }
  return *this;
}

DeviceChannel::~DeviceChannel() {
  drop();
}

void DeviceChannel::drop() {
  if (!core_) return;
  auto core = std::move(core_);
  incoming_.reset();
  asio::post(core->strand, [core] { core->close_socket(); });
}

asio::awaitable<WriteResult> DeviceChannel::write_text(std::string text) {
  auto core = core_;
  co_return co_await on_strand(core, write_on_strand(core, std::move(text)));
}

asio::awaitable<WriteResult> DeviceChannel::write_binary(std::string data) {
  co_return co_await write_binary(std::make_shared<const std::string>(std::move(data)));
}

asio::awaitable<WriteResult> DeviceChannel::write_binary(std::shared_ptr<const std::string> data) {
  auto core = core_;
  co_return co_await on_strand(core, write_binary_on_strand(core, std::move(data)));
}

asio::awaitable<WriteResult> DeviceChannel::write_binary(std::vector<std::uint8_t> data) {
  auto core = core_;
  co_return co_await on_strand(core, write_bytes_on_strand(core, std::move(data)));
}

asio::awaitable<WriteResult> DeviceChannel::ping(std::string payload) {
  auto core = core_;
  co_return co_await on_strand(core, ping_on_strand(core, std::move(payload)));
}

// The closing handshake waits for the peer's answer. Beast hands a close that waits for the
// reader over by posting it with its cancellation slot cleared, so a cancellation that lands then
// is lost, and the close would wait for a peer that never answers for ever (and with it an
// aborted task's end): a close its caller gives up on ends the socket.
asio::awaitable<WriteResult> DeviceChannel::close() {
  auto core = core_;
  co_return co_await on_strand(core, close_on_strand(core), WhenCancelled::end_socket);
}

std::string connect_failure_code(const proxy::WsConnectError& error) {
  if (std::holds_alternative<proxy::WsConnectError::Timeout>(error.kind)) return "connect_timeout";
  const auto* refused = std::get_if<proxy::WsConnectError::WebSocket>(&error.kind);
  if (!refused || !refused->reply) return "connect_failed";
  const auto& reply = *refused->reply;
  const auto type = reply.find(beast::http::field::content_type);
  if (type != reply.end() &&
      names_html(std::string_view(type->value().data(), type->value().size())))
    return "connect_failed";
  switch (reply.result_int()) {
    case 401:
      return "invalid_device_token";
    case 403:
      return "release_not_available";
    default:
      return "connect_failed";
  }
}

asio::awaitable<std::expected<void, std::string>> write_hello(DeviceChannel& channel,
                                                              const protocol::Hello& hello) {
  auto text = protocol::encode_hello(hello);
  if (!text) co_return std::unexpected(std::string("protocol_encode_failed"));
  auto sent = co_await proxy::within(deadline_in(kSendLimit), channel.write_text(std::move(*text)));
  if (!sent || !*sent) co_return std::unexpected(std::string(kLinkDisconnected));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<protocol::Welcome, std::string>> read_welcome(DeviceChannel& channel,
                                                                            std::string device_id) {
  using Result = std::expected<protocol::Welcome, std::string>;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto wait = base::async::select(channel.next(), base::async::sleep_for(ex, kWelcomeWait));
    auto which = co_await std::move(wait);
    if (which.index() == 1) co_return Result(std::unexpect, "link_timeout");
    auto arrival = std::move(std::get<0>(which));
    if (!arrival) co_return Result(std::unexpect, kLinkDisconnected);
    switch (arrival->kind) {
      case Incoming::Kind::ping:
      case Incoming::Kind::pong:
        continue;
      case Incoming::Kind::text:
      case Incoming::Kind::binary: {
        auto welcome = protocol::Welcome::deserialize(arrival->payload);
        if (!welcome) co_return Result(std::unexpect, "invalid_protocol_message");
        co_return std::move(*welcome);
      }
      case Incoming::Kind::close:
        if (!arrival->close) co_return Result(std::unexpect, kLinkDisconnected);
        log_link_close(device_id, arrival->close);
        co_return Result(std::unexpect, link_end_reason(arrival->close));
      case Incoming::Kind::ended:
        co_return Result(std::unexpect, kLinkDisconnected);
    }
  }
}

asio::awaitable<std::expected<void, std::string>> send_control_message(
    DeviceChannel& channel, protocol::ControlClientMessage message) {
  auto text = protocol::encode_control_client_message(message);
  if (!text) co_return std::unexpected(std::string("protocol_encode_failed"));
  auto sent = co_await proxy::within(deadline_in(kSendLimit), channel.write_text(std::move(*text)));
  if (!sent || !*sent) co_return std::unexpected(std::string(kLinkDisconnected));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> send_link_ping(DeviceChannel& channel,
                                                                 std::chrono::nanoseconds limit) {
  auto sent = co_await proxy::within(deadline_in(limit), channel.ping({}));
  if (!sent || !*sent) co_return std::unexpected(std::string(kLinkDisconnected));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> close_channel(DeviceChannel channel, std::chrono::nanoseconds limit) {
  if (!channel.is_open()) co_return;
  (void)co_await proxy::within(deadline_in(limit), channel.close());
  channel.drop();
}

asio::awaitable<std::expected<OpenedChannel, std::string>> connect_channel(
    base::async::Runtime& runtime, ChannelTarget target,
    std::shared_ptr<const device_link::SecretToken> token, protocol::Hello hello) {
  using Result = std::expected<OpenedChannel, std::string>;
  auto endpoint =
      device_link::validate_endpoint(target.endpoint, target.allow_loopback_development);
  if (!endpoint) co_return Result(std::unexpect, "tls_required");
  std::string url = endpoint->origin() + std::string(target.path);
  auto authorization = base::SecretString::from("Bearer ");
  authorization.append(token->expose());
  proxy::WsSettings settings;
  settings.read_message_max = target.message_limit;
  settings.write_buffer_bytes = kSocketBufferBytes;
  auto connected =
      co_await proxy::connect_websocket(runtime, std::move(url), std::move(authorization),
                                        kConnectLimit, settings, /*proxy_loopback=*/false);
  if (!connected) co_return Result(std::unexpect, connect_failure_code(connected.error()));
  OpenedChannel opened;
  opened.channel = DeviceChannel(runtime.executor(), std::move(*connected));
  if (auto sent = co_await write_hello(opened.channel, hello); !sent)
    co_return Result(std::unexpect, std::move(sent.error()));
  auto welcome = co_await read_welcome(opened.channel, hello.device_id);
  if (!welcome) co_return Result(std::unexpect, std::move(welcome.error()));
  if (welcome->protocol_version != protocol::Hello::kProtocolVersion ||
      welcome->session_id != hello.session_id)
    co_return Result(std::unexpect, "invalid_session_welcome");
  opened.welcome = std::move(*welcome);
  co_return opened;
}

}  // namespace kesu::device_agent::link
