// The built-in system connector: six tools behind one asynchronous entry, system_tool_executor.
//
//   run_command     runs one program without a shell, in a process group of its own, with a time
//                   limit (1 to 120 s, 30 by default) that kills the whole group, and standard
//                   output and error captured up to 128 KiB each
//   open_target     hands an http or https URL, or an existing local file or folder, to the
//                   opener (platform/opener.h)
//   list_processes  the processes as `ps -eo pid=,rss=,comm=` lists them, filtered and limited
//   system_info     operating system, architecture, host name, processors, folders, displays
//   list_monitors   the active displays, the selected capture display and the one captured
//   select_monitor  switches the capture to another display, or back to the primary
//
// The executor answers with a ToolResult, or with a reason text in exactly these cases: an
// unknown tool ("unknown system tool 'NAME'"), a missing or non-string `command` or `target`
// ("missing or invalid string argument 'KEY'"), and a blocking job that did not complete
// (open_target_task_failed, system_info_task_failed, list_monitors_task_failed,
// select_monitor_task_failed). It runs on the calling task: waiting for a child suspends it and
// blocks no thread; the open, system and monitor work runs on the blocking pool.
//
//   auto outcome = co_await system_tool_executor(runtime, "run_command", std::move(arguments));
//   if (!outcome) return reason(outcome.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "device-agent/builtin_connectors/tool_result.h"

namespace kesu::device_agent::builtin_connectors {

[[nodiscard]] boost::asio::awaitable<Outcome> system_tool_executor(base::async::Runtime& runtime,
                                                                   std::string name,
                                                                   base::json::FreeValue arguments);

// The tools, as the executor calls them.
[[nodiscard]] boost::asio::awaitable<Outcome> run_command(base::async::Runtime& runtime,
                                                          base::json::FreeValue arguments);
[[nodiscard]] boost::asio::awaitable<Outcome> open_target(base::async::Runtime& runtime,
                                                          base::json::FreeValue arguments);
[[nodiscard]] boost::asio::awaitable<Outcome> list_processes(base::async::Runtime& runtime,
                                                             base::json::FreeValue arguments);
[[nodiscard]] boost::asio::awaitable<Outcome> system_info(base::async::Runtime& runtime);
[[nodiscard]] boost::asio::awaitable<Outcome> list_monitors(base::async::Runtime& runtime);
[[nodiscard]] boost::asio::awaitable<Outcome> select_monitor(base::async::Runtime& runtime,
                                                             base::json::FreeValue arguments);

// One process of the list: the pid, the resident size as `ps` printed it followed by " K", and
// the command.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string memory;
  std::string name;
  bool operator==(const ProcessEntry&) const = default;
};

// The entries of `ps -eo pid=,rss=,comm=` output, in order: a line is trimmed and split at runs
// of white space; its first field must be a decimal unsigned 32-bit pid (a leading "+" allowed),
// a second field the size, and the fields after it, joined by single spaces, the name; other
// lines are skipped. With a filter (lower case), only names that hold it once their ASCII
// letters are made lower case. At most `limit` entries.
[[nodiscard]] std::vector<ProcessEntry> parse_process_list(std::string_view output,
                                                           std::optional<std::string_view> filter,
                                                           std::size_t limit);

// The system information object: os, arch, hostname, cpu_threads, cwd, home, monitors. Blocks.
[[nodiscard]] base::json::FreeValue system_info_blocking();

}  // namespace kesu::device_agent::builtin_connectors
