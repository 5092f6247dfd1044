// Lines of a child's output stream as its bytes arrive: ended by a line feed, a carriage return
// right before it removed, a last line without one taken at the end of the stream, and lines
// longer than a limit (counting every byte before the line feed) dropped whole, so the reader
// never holds more than one line of at most the limit plus one read.
//
//   LineReader lines(4096);
//   lines.append(chunk);                       // after each read
//   while (auto event = lines.next()) {
//     if (event->oversized) note_it(); else use(event->line);   // valid until the next call
//   }
//   if (auto last = lines.rest()) use(*last);  // at the end of the stream
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::device_agent::connectors {

class LineReader {
 public:
  explicit LineReader(std::size_t max_line) : max_(max_line) {}

  struct Event {
    bool oversized = false;  // a line over the limit went by (reported once per line)
    std::string_view line;   // the line's bytes, not yet checked for UTF-8
  };

  void append(std::string_view bytes);
  [[nodiscard]] std::optional<Event> next();
  // The unterminated rest once the stream has ended (none when empty or being dropped).
  [[nodiscard]] std::optional<std::string_view> rest();

 private:
  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the current line begins
  std::size_t scan_ = 0;   // where the search for its line feed goes on
  bool dropping_ = false;  // inside an oversized line already reported
};

}  // namespace kesu::device_agent::connectors
