#include "device-agent/connectors/line_reader.h"

#include <cstring>

namespace kesu::device_agent::connectors {
namespace {

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

void LineReader::append(std::string_view bytes) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  if (dropping_) {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) return;
    dropping_ = false;
    bytes.remove_prefix(end + 1);
  }
  buffer_.append(bytes);
}

std::optional<LineReader::Event> LineReader::next() {
  if (dropping_) return std::nullopt;
  const void* found = std::memchr(buffer_.data() + scan_, '\n', buffer_.size() - scan_);
  if (!found) {
    scan_ = buffer_.size();
    if (buffer_.size() - start_ <= max_) return std::nullopt;
    // Over the limit before its end: drop it up to its line feed.
    buffer_.clear();
    start_ = scan_ = 0;
    dropping_ = true;
    return Event{true, {}};
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
  const std::string_view line(buffer_.data() + start_, end - start_);
  start_ = scan_ = end + 1;
  if (line.size() > max_) return Event{true, {}};
  return Event{false, without_carriage_return(line)};
}

std::optional<std::string_view> LineReader::rest() {
  if (dropping_ || start_ >= buffer_.size()) return std::nullopt;
  const std::string_view line(buffer_.data() + start_, buffer_.size() - start_);
  start_ = scan_ = buffer_.size();
  if (line.size() > max_) return std::nullopt;
  return without_carriage_return(line);
}

}  // namespace kesu::device_agent::connectors
