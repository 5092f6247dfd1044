// Connector tool calls: one connector_session task per `app_call` of the service. It finds the
// first connector of the registry that offers the qualified tool name, sends it "tools/call",
// shapes the outcome and puts exactly one `app_result` into the run loop's queue of outgoing
// control messages (waiting for room; dropped when the queue is gone).
//
//   (void)runtime.spawn(connector_session(std::move(call), manager, app_results_sender));
//
// Outcomes: {"error":"unknown_tool"} when no connector offers the tool;
// {"error":"connector_closed_reconnecting"} for a standard-stream connector whose output has
// ended (a reload is started); a server that forgot its HTTP session gets one fresh handshake
// within the manager's recovery limit and the call once more; {"error":"connector_call_timed_out"}
// when a standard-stream or HTTP server sent neither the answer nor a progress notification for
// 120 s (the request asks for progress with its id as the progressToken); any other failure text
// as {"error": text}. At most 16 calls of one connector are in flight; later ones wait in order. A tool result is passed on unchanged (`ok` false when its isError is true)
// unless its compact JSON exceeds 196,608 bytes: then its texts, joined by line feeds and cut to
// 49,152 characters, replace it: {"content":[{"text":T,"type":"text"}],"original_bytes":L,
// "truncated":true}.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "device-agent/connectors/manager.h"
#include "device-link/protocol/welcome.h"

namespace kesu::device_agent::connectors {

inline constexpr std::size_t kMaxResultBytes = 196608;
inline constexpr std::size_t kShortenedChars = 49152;

[[nodiscard]] asio::awaitable<void> connector_session(
    protocol::AppCall call, std::shared_ptr<ConnectorManager> manager,
    base::async::Sender<protocol::ControlClientMessage> results);

// The result the session sends, for callers that hand it on themselves.
[[nodiscard]] asio::awaitable<protocol::AppCallResult> app_call_result(
    protocol::AppCall call, std::shared_ptr<ConnectorManager> manager);

// The `ok` and `content` of a tool result value.
struct ShapedResult {
  bool ok = true;
  json::FreeValue content;
};
[[nodiscard]] ShapedResult shape_tool_result(json::FreeValue value);

// The string `text` members of the objects of a content array, in order; nothing for anything
// but an array. The views point into `content`.
[[nodiscard]] std::vector<std::string_view> content_text_items(const json::FreeValue* content);

}  // namespace kesu::device_agent::connectors
