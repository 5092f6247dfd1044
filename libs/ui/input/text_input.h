// Platform-neutral text entry helpers: the plan of a text as runs and line or tab keys, and the
// cutting of a run into chunks of UTF-16 units that never split a surrogate pair, each chunk
// posted as one key-down and key-up carrying it.
//
//   auto plan = capture_common::plan_text_input("a\tb");   // Text "a", Tab, Text "b"
//   for (auto& chunk : capture_common::chunk_utf16_for_cgevent("hello", 16)) post(chunk);
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kesu::ui::capture_common {

struct TextInputOp {
  struct Text {
    std::string_view run;  // non-empty, no tab, line feed or carriage return
    bool operator==(const Text&) const = default;
  };
  // A line feed, a carriage return, or a carriage return with its line feed.
  struct Enter {
    bool operator==(const Enter&) const = default;
  };
  struct Tab {
    bool operator==(const Tab&) const = default;
  };
  std::variant<Text, Enter, Tab> op;
  bool operator==(const TextInputOp&) const = default;
};

// Fails with "text input contains NUL". The runs view `text`.
[[nodiscard]] std::expected<std::vector<TextInputOp>, std::string> plan_text_input(
    std::string_view text);

// Chunks of 1 to max(maximum, 2) units; none for an empty text. `text` is UTF-8.
[[nodiscard]] std::vector<std::u16string> chunk_utf16_for_cgevent(std::string_view text,
                                                                  std::size_t maximum);

// The next Unicode scalar of UTF-8 text at `pos` and its length in bytes (invalid bytes read as
// U+FFFD, one byte each).
struct Decoded {
  char32_t scalar;
  std::size_t length;
};
[[nodiscard]] Decoded decode_utf8_at(std::string_view text, std::size_t pos);

}  // namespace kesu::ui::capture_common
