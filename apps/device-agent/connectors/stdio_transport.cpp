#include "device-agent/connectors/stdio_transport.h"

#include <fcntl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/reader.h"
#include "base/text.h"
#include "device-agent/connectors/line_reader.h"
#include "device-agent/connectors/process_group.h"
#include "device-agent/connectors/records.h"
#include "device-agent/run/status_lines.h"

namespace kesu::device_agent::connectors {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// The agent's end of a pipe as an asynchronous stream; none when it cannot be one.
std::optional<asio::posix::stream_descriptor> async_stream(base::UniqueFd& fd,
                                                           const asio::any_io_executor& ex) {
  if (!fd.ok()) return std::nullopt;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return std::nullopt;
  asio::posix::stream_descriptor stream(ex);
  boost::system::error_code ec;
  stream.assign(fd.get(), ec);
  if (ec) return std::nullopt;
  (void)fd.release();
  return stream;
}

// The line as valid UTF-8, each bad sequence replaced by U+FFFD.
std::string_view as_text(std::string_view bytes, std::string& decoded) {
  if (base::text::is_valid_utf8(bytes)) return bytes;
  decoded = base::text::decode_utf8_lossy(bytes);
  return decoded;
}

// The agent's answer to a request from the server.
std::string reply_to_server(const std::string& method, const json::FreeValue& id) {
  json::FreeValue reply = json::FreeValue::object();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  if (method == "ping") {
    reply["result"] = json::FreeValue::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "not supported by this client"}};
  }
  return base::json::compact(reply);
}

// One line of the standard output: a response for a waiting request, a request of the server
// (answered), or anything else (ignored).
asio::awaitable<void> handle_stdout_line(std::string_view bytes, PendingTable& pending,
                                         const base::async::Sender<std::string>& outgoing) {
  std::string decoded;
  auto message = base::json::read_free(as_text(bytes, decoded));
  if (!message || !message->is_object()) co_return;
  const auto id = message->find("id");
  const auto method = message->find("method");
  if (method != message->end() && method->is_string()) {
    if (id == message->end()) {  // a notification: only progress on a waiting request counts
      if (auto token = progress_token(*message)) pending.progress(*token);
      co_return;
    }
    std::string reply = reply_to_server(method->get<std::string>(), *id);
    (void)co_await outgoing.send(std::move(reply));  // a closed queue drops the reply
    co_return;
  }
  if (id == message->end()) co_return;
  if (auto number = unsigned_id(*id)) pending.answer(*number, json_rpc_outcome(*message));
}

}  // namespace

std::optional<base::async::Receiver<RpcOutcome>> PendingTable::insert(
    std::uint64_t id, std::shared_ptr<CallProgress> progress) {
  auto [sender, receiver] = base::async::channel<RpcOutcome>(1);
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  slots_.insert_or_assign(id, Slot{std::move(sender), std::move(progress)});
  return std::move(receiver);
}

void PendingTable::progress(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it != slots_.end() && it->second.progress) it->second.progress->touch();
}

void PendingTable::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  slots_.erase(id);
}

void PendingTable::answer(std::uint64_t id, RpcOutcome outcome) {
  std::optional<base::async::Sender<RpcOutcome>> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    slot.emplace(std::move(it->second.reply));
    slots_.erase(it);
  }
  (void)slot->try_send(std::move(outcome));  // the requester may have gone
}

void PendingTable::close() {
  std::unordered_map<std::uint64_t, Slot> slots;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots)
    (void)slot.reply.try_send(std::unexpected(std::string(kConnectorClosed)));
}

StdioTransport::StdioTransport(process::Child c, base::async::Sender<std::string> queue,
                               std::shared_ptr<PendingTable> table,
                               std::shared_ptr<std::atomic<bool>> flag,
                               std::shared_ptr<StderrTail> tail)
    : child(std::move(c)),
      has_process_group(child->pid() >= 1),
      process_id(child->pid()),
      outgoing(std::move(queue)),
      pending(std::move(table)),
      alive(std::move(flag)),
      stderr_tail(std::move(tail)) {}

StdioTransport::~StdioTransport() {
  outgoing.reset();  // the child's input closes once the output reader lets go of its end too
  pending.reset();
  alive.reset();
  stderr_tail.reset();
  if (!child) return;
  if (has_process_group) {
    terminate_process_group(std::move(*child));
  }
  child.reset();  // without a group: SIGKILL to the leader, reaped in the background
}

std::string masked_stderr_line(std::string_view line,
                               const std::vector<base::SecretString>& secrets) {
  std::string text(line);
  for (const auto& secret : secrets) {
    const std::string_view value = secret.view();
    if (value.empty() || text.find(value) == std::string::npos) continue;
    std::string masked;
    std::size_t from = 0;
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, from)) {
      masked.append(text, from, at - from).append(kRedacted);
      from = at + value.size();
    }
    masked.append(text, from);
    base::secure_wipe(text.data(), text.size());
    text = std::move(masked);
  }
  std::string trimmed(base::text::trim(text));
  base::secure_wipe(text.data(), text.size());
  return trimmed;
}

asio::awaitable<void> connector_stderr_reader(base::UniqueFd fd, std::string plugin_id,
                                              std::vector<base::SecretString> secrets,
                                              std::shared_ptr<StderrTail> tail) {
  auto stream = async_stream(fd, co_await asio::this_coro::executor);
  if (!stream) co_return;
  LineReader lines(kMaxStderrLine);
  std::array<char, kReadBufferBytes> chunk;
  std::size_t echoed = 0;
  auto take = [&](std::string_view bytes) {
    std::string decoded;
    const std::string_view text = as_text(bytes, decoded);
    if (base::text::trim(text).empty()) return;
    std::string line = masked_stderr_line(text, secrets);
    tail->push(line);
    if (echoed < kMaxStderrEchoes) {
      ++echoed;
      json::FreeValue record = {
          {"connector", plugin_id}, {"event", "connector_stderr"}, {"line", std::move(line)}};
      print_status_line(base::json::compact(record));
    }
  };
  for (bool open = true; open;) {
    auto [ec, n] =
        co_await stream->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) {
      open = false;
    } else {
      lines.append({chunk.data(), n});
    }
    while (auto event = lines.next()) {
      if (!event->oversized) take(event->line);  // an over-long line leaves no trace
    }
  }
  if (auto last = lines.rest()) take(*last);
}

asio::awaitable<void> connector_stdin_writer(base::async::Receiver<std::string> outgoing,
                                             base::UniqueFd fd) {
  auto stream = async_stream(fd, co_await asio::this_coro::executor);
  if (!stream) co_return;
  static constexpr char kLineFeed = '\n';
  while (auto text = co_await outgoing.recv()) {
    const std::array<asio::const_buffer, 2> line{asio::buffer(*text), asio::buffer(&kLineFeed, 1)};
    auto [ec, n] = co_await asio::async_write(*stream, line, asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
  }
  // Leaving closes the child's input and the queue: later sends fail.
}

asio::awaitable<void> connector_stdout_reader(base::UniqueFd fd,
                                              std::shared_ptr<PendingTable> pending,
                                              base::async::Sender<std::string> outgoing,
                                              std::shared_ptr<std::atomic<bool>> alive) {
  auto stream = async_stream(fd, co_await asio::this_coro::executor);
  if (stream) {
    LineReader lines(kMaxStdoutLine);
    std::array<char, kReadBufferBytes> chunk;
    bool broken = false;  // a line over the limit: the server no longer speaks the protocol
    for (bool open = true; open && !broken;) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(chunk),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) {
        open = false;
      } else {
        lines.append({chunk.data(), n});
      }
      while (auto event = lines.next()) {
        if (event->oversized) {
          // Its request would wait for an answer that never comes: the session ends as on a
          // crash, so waiting calls fail now and the next call starts the connector again.
          print_status_line(R"({"event":"connector_stdout_line_oversized"})");
          broken = true;
          break;
        }
        co_await handle_stdout_line(event->line, *pending, outgoing);
      }
    }
    if (!broken) {
      if (auto last = lines.rest()) co_await handle_stdout_line(*last, *pending, outgoing);
    }
  }
  alive->store(false);
  pending->close();
}

}  // namespace kesu::device_agent::connectors
