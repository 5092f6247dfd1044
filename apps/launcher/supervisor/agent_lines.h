// The lines of the device agent's standard error and of its error log, read the same way: a
// line ends at a line feed, a carriage return just before it is removed, and a last line
// without line feed counts. Reading stops at the end of the stream or at a read error (an
// interrupted read is repeated).
//
//   AgentLineReader lines(agent.errors.get(), kAgentLineLimit);
//   while (auto line = lines.next()) handle(*line);   // valid until the next call
//
// A line that is not UTF-8 is skipped and reading goes on, so an agent is never left blocked on
// a full pipe because of one odd line. A line longer than the limit is dropped up to its line
// feed, then reading goes on (OverLong::skip), or reading stops there (OverLong::stop, where
// stopped_at_long_line() tells it). Memory stays within the limit whatever the stream holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::launcher {

// The agent's standard-error lines that mean something are under 110 bytes.
inline constexpr std::size_t kAgentLineLimit = 65536;

class AgentLineReader {
 public:
  enum class OverLong { skip, stop };

  // Reads `fd` (not owned) from where it stands, at most `budget` bytes.
  AgentLineReader(int fd, std::size_t max_line, OverLong over_long = OverLong::skip,
                  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max());

  // The next line, or none at the end.
  [[nodiscard]] std::optional<std::string_view> next();

  [[nodiscard]] bool stopped_at_long_line() const noexcept { return stopped_long_; }

 private:
  // Refills the buffer; false at the end of the stream, a read error or the budget's end.
  bool fill();

  int fd_;
  std::size_t max_line_;
  OverLong over_long_;
  std::uint64_t budget_;
  char buffer_[8192];
  std::size_t begin_ = 0, end_ = 0;
  std::string line_;
  bool dropping_ = false;  // in a line found too long, up to its line feed
  bool done_ = false;
  bool stopped_long_ = false;
};

}  // namespace kesu::launcher
