// Reading the answers of a Streamable-HTTP connector: whether a content type is an event stream,
// whether a header value is text, the events of a stream as its bytes arrive, and the JSON-RPC
// message one event carries.
//
//   EventStreamReader reader(expected_id);      // for each piece of the body:
//   auto found = reader.feed(piece);            // the message, none yet, or too large
//   ...
//   auto last = reader.finish();                // at the end of the stream
//
// An event ends at the first position where "\r\n\r\n", "\n\n", "\r\n\n" or "\n\r\n" begins
// (tried in this order at each position). The splitter keeps where its search stopped, so a
// stream arriving in small pieces is scanned once, not once per piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "device-agent/connectors/records.h"

namespace kesu::device_agent::connectors {

// True when the text, without its leading white space, begins with "text/event-stream" in any
// ASCII letter case (parameters after it do not matter); false without a text.
[[nodiscard]] bool is_event_stream(std::optional<std::string_view> content_type);

// The value as text when every byte is a tab or 0x20 to 0x7E; none otherwise or without one.
[[nodiscard]] std::optional<std::string> header_text(std::optional<std::string_view> value);

class EventStreamSplitter {
 public:
  void append(std::string_view bytes);
  // The next complete event without its separator, taken off the front.
  [[nodiscard]] std::optional<std::string_view> next_event();
  // Bytes received and not yet taken.
  [[nodiscard]] std::size_t pending() const { return buffer_.size() - start_; }
  // Takes what is left, as the last event of an ended stream.
  [[nodiscard]] std::string_view take_rest();

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // the first byte not yet taken
  std::size_t scan_ = 0;   // every position before it is known to start no separator
};

// The message awaited in an event stream whose body arrives piece by piece: the first event that
// carries it (parse_sse_response) ends the reading. A progress notification for the awaited id
// on the way touches `progress`, when given. The bytes not yet used up may not exceed
// 4 MiB ("connector_response_too_large"); a stream that ends without the message gives
// "connector_closed".
class EventStreamReader {
 public:
  static constexpr std::size_t kMaxUnused = 4194304;

  explicit EventStreamReader(std::optional<std::uint64_t> expected_id,
                             std::shared_ptr<CallProgress> progress = nullptr)
      : expected_id_(expected_id), progress_(std::move(progress)) {}

  [[nodiscard]] std::expected<std::optional<base::json::FreeValue>, std::string> feed(
      std::string_view piece);
  [[nodiscard]] std::expected<base::json::FreeValue, std::string> finish();

 private:
  void note_progress(std::string_view event);

  std::optional<std::uint64_t> expected_id_;
  std::shared_ptr<CallProgress> progress_;
  EventStreamSplitter events_;
};

// The payloads of the text's data lines: lines (split at line feeds, one carriage return before
// each removed) of at least 5 bytes that begin with "data:", without that prefix and their
// leading white space.
[[nodiscard]] std::vector<std::string_view> sse_data_lines(std::string_view text);

// The message an event carries: its data payloads joined by line feeds and read as one JSON
// value (bad UTF-8 replaced first). With an expected id, only an object whose `id` is that
// number counts; without one, only a message without a numeric id (a non-negative integer that
// fits in 64 bits).
[[nodiscard]] std::optional<base::json::FreeValue> parse_sse_response(
    std::string_view event, std::optional<std::uint64_t> expected_id);

}  // namespace kesu::device_agent::connectors
