#include "launcher/supervisor/agent_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace kesu::launcher {

AgentLineReader::AgentLineReader(int fd, std::size_t max_line, OverLong over_long,
                                 std::uint64_t budget)
    : fd_(fd), max_line_(max_line), over_long_(over_long), budget_(budget) {}

bool AgentLineReader::fill() {
  if (budget_ == 0) return false;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer_, budget_));
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    budget_ -= static_cast<std::uint64_t>(n);
    return true;
  }
}

std::optional<std::string_view> AgentLineReader::next() {
  while (!done_) {
    line_.clear();
    dropping_ = false;
    bool ended = false;  // a line feed ended the line (else the stream did)
    for (;;) {
      if (begin_ == end_ && !fill()) {
        done_ = true;
        break;
      }
      const char* start = buffer_ + begin_;
      const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      const std::size_t take = feed ? static_cast<std::size_t>(feed - start) : end_ - begin_;
      // One byte past the limit is kept: it may be the carriage return that the line loses.
      if (!dropping_ && line_.size() + take > max_line_ + 1) {
        dropping_ = true;
        line_.clear();
      }
      if (!dropping_) line_.append(start, take);
      begin_ += take;
      if (feed) {
        ++begin_;
        ended = true;
        break;
      }
    }
    if (!ended && line_.empty() && !dropping_) return std::nullopt;  // nothing after the last feed
    if (!line_.empty() && line_.back() == '\r' && ended) line_.pop_back();
    if (dropping_ || line_.size() > max_line_) {
      if (over_long_ == OverLong::stop) {
        stopped_long_ = true;
        done_ = true;
        return std::nullopt;
      }
      continue;
    }
    if (!base::text::is_valid_utf8(line_)) continue;
    return std::string_view(line_);
  }
  return std::nullopt;
}

}  // namespace kesu::launcher
