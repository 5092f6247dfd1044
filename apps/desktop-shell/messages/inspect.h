// The shell's reading modes for tools (devlink decode shell:MODE): read one value of the mode's
// record with its reader and show what was read. The modes cover the stored and exchanged records
// and the page messages ("message", read by decode_page_message), so the table lives with the
// messages, the library that reaches both.
//
//   if (auto* mode = inspect::find("surface-spec")) {
//     auto shown = mode->decode(text, inspect::Source::text, inspect::Output::inspected);
//   }
//
// Outputs: `inspected` is the one form every decode kind prints (json/inspect.h: compact,
// declaration order, absent optional members as null); `written` is the record's own writer (the
// file text, or the pretty layout at indentation 0), for the records the shell writes; `page` is
// the page value, compact, keys sorted. A reader of an optional record shows null for null. A
// refusal is the reader's message.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kesu::desktop_shell::inspect {

enum class Source { text, content };  // content: buffered first, then read as a page member
enum class Output { inspected, written, page };

struct Mode {
  std::string_view name;
  bool content;  // offers Source::content
  bool written;  // offers Output::written
  bool page;     // offers Output::page
  // What was read, shown as asked, or the reader's message. Only the offered choices are valid.
  std::expected<std::string, std::string> (*decode)(std::string_view text, Source source,
                                                    Output output);
};

[[nodiscard]] std::span<const Mode> modes();
[[nodiscard]] const Mode* find(std::string_view name);

}  // namespace kesu::desktop_shell::inspect
