// The built-in clipboard connector: read_text and write_text over the user's clipboard, through
// the paste and copy programs of platform/clipboard.h run as child processes with a UTF-8 locale
// (LC_ALL and LANG "en_US.UTF-8"), so that long Chinese text, code and tables pass unchanged.
//
// Both tools move at most kMaxClipboardBytes (2 MiB) of UTF-8. The child runs in one blocking
// job on the runtime's blocking pool; the argument checks and the shaping of the result run on
// the calling task. Failure texts keep the names pbpaste and pbcopy whatever program plays them:
//   "pbpaste failed: ERROR", "pbpaste returned non-zero status", "pbcopy failed: ERROR",
//   "pbcopy stdin failed: ERROR", "pbcopy wait failed: ERROR", "pbcopy returned non-zero status"
// A job that did not complete is the reason clipboard_task_failed.
//
//   auto read = co_await read_text(runtime);                       // text, chars, bytes, truncated
//   auto written = co_await write_text(runtime, std::move(arguments));   // {"text": "..."}
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "device-agent/builtin_connectors/tool_result.h"

namespace kesu::device_agent::builtin_connectors {

inline constexpr std::size_t kMaxClipboardBytes = 2097152;

struct PastedText {
  std::string text;        // the first kMaxClipboardBytes bytes, invalid UTF-8 as U+FFFD
  bool truncated = false;  // the clipboard held more
};

// Runs the paste program and waits for it. Blocks.
[[nodiscard]] std::expected<PastedText, std::string> read_text_blocking();
// Runs the copy program with the text on its standard input and waits for it. Blocks.
[[nodiscard]] std::expected<void, std::string> write_text_blocking(std::string text);

// Arguments are not read.
[[nodiscard]] boost::asio::awaitable<Outcome> read_text(base::async::Runtime& runtime);
[[nodiscard]] boost::asio::awaitable<Outcome> write_text(base::async::Runtime& runtime,
                                                         base::json::FreeValue arguments);

}  // namespace kesu::device_agent::builtin_connectors
