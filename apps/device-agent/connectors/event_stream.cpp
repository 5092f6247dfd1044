#include "device-agent/connectors/event_stream.h"

#include <cstring>

#include "base/json/reader.h"
#include "base/text.h"

namespace kesu::device_agent::connectors {
namespace {

// The text without its leading White_Space characters.
std::string_view trim_start(std::string_view text) {
  while (auto first = base::text::decode_first(text)) {
    if (!base::text::is_white_space(first->scalar)) break;
    text.remove_prefix(first->length);
  }
  return text;
}

// The numeric id of a message, when it has one.
std::optional<std::uint64_t> numeric_id(const base::json::FreeValue& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

bool is_event_stream(std::optional<std::string_view> content_type) {
  constexpr std::string_view kType = "text/event-stream";
  if (!content_type) return false;
  const std::string_view text = trim_start(*content_type);
  if (text.size() < kType.size()) return false;
  for (std::size_t i = 0; i < kType.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kType[i]) return false;
  }
  return true;
}

std::optional<std::string> header_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

void EventStreamSplitter::append(std::string_view bytes) {
  // Taken events are dropped from the front once they make up half of the buffer, so each
  // byte is moved a bounded number of times.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string_view> EventStreamSplitter::next_event() {
  const char* data = buffer_.data();
  const std::size_t size = buffer_.size();
  // Every separator holds a line feed at its first or second byte, so the positions worth a
  // look are each line feed and a carriage return right before it.
  std::size_t from = scan_;
  for (;;) {
    const void* found = std::memchr(data + from, '\n', size - from);
    if (!found) {
      // A carriage return at the very end may begin a separator whose line feed is to come.
      scan_ = size > start_ ? size - 1 : size;
      if (scan_ < start_) scan_ = start_;
      return std::nullopt;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    // Whether byte i exists and equals c; none when it is still to come.
    auto at = [&](std::size_t i, char c) -> std::optional<bool> {
      if (i >= size) return std::nullopt;
      return data[i] == c;
    };
    // Position lf - 1, a carriage return: "\r\n\r\n", then "\r\n\n".
    if (lf >= 1 && lf - 1 >= scan_ && lf - 1 >= start_ && data[lf - 1] == '\r') {
      const auto third = at(lf + 1, '\r');
      if (!third) {
        scan_ = lf - 1;
        return std::nullopt;
      }
      if (*third) {
        const auto fourth = at(lf + 2, '\n');
        if (!fourth) {
          scan_ = lf - 1;
          return std::nullopt;
        }
        if (*fourth) {
          const std::string_view event(data + start_, lf - 1 - start_);
          start_ = scan_ = lf + 3;
          return event;
        }
      } else if (data[lf + 1] == '\n') {
        const std::string_view event(data + start_, lf - 1 - start_);
        start_ = scan_ = lf + 2;
        return event;
      }
    }
    // Position lf, a line feed: "\n\n", then "\n\r\n".
    const auto second = at(lf + 1, '\n');
    if (!second) {
      scan_ = lf;
      return std::nullopt;
    }
    if (*second) {
      const std::string_view event(data + start_, lf - start_);
      start_ = scan_ = lf + 2;
      return event;
    }
    if (data[lf + 1] == '\r') {
      const auto third = at(lf + 2, '\n');
      if (!third) {
        scan_ = lf;
        return std::nullopt;
      }
      if (*third) {
        const std::string_view event(data + start_, lf - start_);
        start_ = scan_ = lf + 3;
        return event;
      }
    }
    from = lf + 1;
    scan_ = from;
  }
}

std::string_view EventStreamSplitter::take_rest() {
  const std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
  start_ = scan_ = buffer_.size();
  return rest;
}

std::expected<std::optional<base::json::FreeValue>, std::string> EventStreamReader::feed(
    std::string_view piece) {
  if (events_.pending() + piece.size() > kMaxUnused)
    return std::unexpected(std::string("connector_response_too_large"));
  events_.append(piece);
  while (auto event = events_.next_event()) {
    if (auto message = parse_sse_response(*event, expected_id_)) return std::move(*message);
    note_progress(*event);
  }
  return std::nullopt;
}

void EventStreamReader::note_progress(std::string_view event) {
  if (!progress_ || !expected_id_) return;
  auto message = parse_sse_response(event, std::nullopt);
  if (message && progress_token(*message) == expected_id_) progress_->touch();
}

std::expected<base::json::FreeValue, std::string> EventStreamReader::finish() {
  if (events_.pending() > 0) {
    if (auto message = parse_sse_response(events_.take_rest(), expected_id_))
      return std::move(*message);
  }
  return std::unexpected(std::string("connector_closed"));
}

std::vector<std::string_view> sse_data_lines(std::string_view text) {
  std::vector<std::string_view> payloads;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    payloads.push_back(trim_start(line.substr(5)));
  }
  return payloads;
}

std::optional<base::json::FreeValue> parse_sse_response(std::string_view event,
                                                        std::optional<std::uint64_t> expected_id) {
  std::string decoded;
  if (!base::text::is_valid_utf8(event)) {
    decoded = base::text::decode_utf8_lossy(event);
    event = decoded;
  }
  std::string joined;
  const auto payloads = sse_data_lines(event);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += payloads[i];
  }
  auto message = base::json::read_free(joined);
  if (!message) return std::nullopt;
  if (auto id = numeric_id(*message)) {
    if (expected_id && *expected_id == *id) return std::move(*message);
    return std::nullopt;
  }
  if (!expected_id) return std::move(*message);
  return std::nullopt;
}

}  // namespace kesu::device_agent::connectors
