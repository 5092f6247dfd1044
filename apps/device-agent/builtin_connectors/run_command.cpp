// system_tool_executor and run_command; the other system tools are in system_tools.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "base/async/select.h"
#include "base/os_error.h"
#include "base/text.h"
#include "device-agent/builtin_connectors/arguments.h"
#include "device-agent/process/child_process.h"
#include "device-agent/builtin_connectors/path_expansion.h"
#include "device-agent/builtin_connectors/system_tools.h"

namespace kesu::device_agent::builtin_connectors {
namespace asio = boost::asio;
using process::ChildSpec;
using process::Stdio;
using process::Child;
using process::CappedOutput;
using process::read_capped_output;

namespace {

namespace async = base::async;
using base::json::FreeValue;

constexpr std::uint64_t kDefaultLimitSeconds = 30;
constexpr std::uint64_t kMaxLimitSeconds = 120;
constexpr std::size_t kOutputCap = 131072;
// How long each output stream is waited for once the program has ended.
constexpr auto kDrainLimit = std::chrono::seconds(2);

// The reader's result within the drain limit; empty and not truncated when it did not finish
// in time or failed (it then runs on to the end of its stream, its result dropped).
asio::awaitable<CappedOutput> collect(async::Task<CappedOutput>& reader,
                                      asio::any_io_executor executor) {
  auto wait = async::select(reader.join(), async::sleep_for(std::move(executor), kDrainLimit));
  auto which = co_await std::move(wait);
  if (which.index() == 0) {
    auto& joined = std::get<0>(which);
    if (joined) co_return std::move(*joined);
  }
  co_return CappedOutput{};
}

}  // namespace

asio::awaitable<Outcome> system_tool_executor(async::Runtime& runtime, std::string name,
                                              FreeValue arguments) {
  if (name == "run_command") co_return co_await run_command(runtime, std::move(arguments));
  if (name == "open_target") co_return co_await open_target(runtime, std::move(arguments));
  if (name == "system_info") co_return co_await system_info(runtime);
  if (name == "list_processes") co_return co_await list_processes(runtime, std::move(arguments));
  if (name == "list_monitors") co_return co_await list_monitors(runtime);
  if (name == "select_monitor") co_return co_await select_monitor(runtime, std::move(arguments));
  co_return std::unexpected("unknown system tool '" + name + "'");
}

asio::awaitable<Outcome> run_command(async::Runtime& runtime, FreeValue arguments) {
  auto command_argument = required_string(arguments, "command");
  if (!command_argument) co_return std::unexpected(std::move(command_argument.error()));
  const std::string command(base::text::trim(*command_argument));
  if (command.empty() || command.find('\0') != std::string::npos) {
    co_return tool_error("command must be a non-empty string");
  }

  std::vector<std::string> args;
  if (const auto found = arguments.is_object() ? arguments.find("args") : arguments.end();
      found != arguments.end() && !found->is_null()) {
    if (!found->is_array()) co_return tool_error("args must be an array of strings");
    for (const auto& element : *found) {
      if (!element.is_string()) co_return tool_error("args must be an array of strings");
      const auto& arg = element.get_ref<const std::string&>();
      if (arg.find('\0') != std::string::npos)
        co_return tool_error("args must not contain NUL bytes");
      args.push_back(arg);
    }
  }

  std::optional<std::filesystem::path> cwd;
  if (auto text = optional_string(arguments, "cwd"); text && !base::text::trim(*text).empty()) {
    auto expanded = expand_user_path(*text);
    if (!expanded) co_return tool_error(std::move(expanded.error()));
    struct stat st {};
    if (::stat(expanded->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      co_return tool_error("cwd is not an existing directory: " + path_text(*expanded));
    }
    cwd = std::move(*expanded);
  }

  const std::uint64_t limit = std::clamp<std::uint64_t>(
      optional_integer(arguments, "timeout_seconds").value_or(kDefaultLimitSeconds), 1,
      kMaxLimitSeconds);

  ChildSpec spec;
  spec.program = command;
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  spec.out = Stdio::pipe;
  spec.err = Stdio::pipe;
  spec.own_process_group = true;
  auto child = Child::spawn(spec);
  if (!child) {
    co_return tool_error("failed to spawn '" + command +
                         "': " + base::os_error_text(child.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  auto stdout_reader = runtime.spawn(read_capped_output(child->take_stdout(), kOutputCap));
  auto stderr_reader = runtime.spawn(read_capped_output(child->take_stderr(), kOutputCap));

  bool timed_out = false;
  std::optional<int> exit_code;
  {
    auto wait = async::select(child->exited(executor),
                              async::sleep_for(executor, std::chrono::seconds(limit)));
    auto which = co_await std::move(wait);
    if (which.index() == 0) {
      auto& ended = std::get<0>(which);
      // Dropping the child kills it; the readers run on to the end of their streams.
      if (!ended)
        co_return tool_error("command wait failed: " + base::os_error_text(ended.error()));
      exit_code = ended->code;
    } else {
      timed_out = true;
      child->kill_group();
      child->kill();
      auto reaped = child->exited(executor);
      (void)co_await std::move(reaped);
    }
  }

  CappedOutput out = co_await collect(stdout_reader, executor);
  CappedOutput err = co_await collect(stderr_reader, executor);

  std::string text;
  if (timed_out) {
    text = "command timed out after " + std::to_string(limit) + "s\n";
  } else if (exit_code) {
    text = "exit_code: " + std::to_string(*exit_code) + "\n";
  }
  if (!out.text.empty()) {
    text += out.text;
    if (out.text.back() != '\n') text += '\n';
  }
  if (!err.text.empty()) {
    text += "[stderr]\n";
    text += err.text;
  }
  text.resize(base::text::trim_end(text).size());

  FreeValue structured = FreeValue::object();
  structured["command"] = command;
  structured["exit_code"] = exit_code ? FreeValue(*exit_code) : FreeValue(nullptr);
  structured["stderr"] = std::move(err.text);
  structured["stdout"] = std::move(out.text);
  structured["timed_out"] = timed_out;
  structured["truncated"] = out.truncated || err.truncated;

  if (!timed_out && exit_code == 0) co_return tool_success(std::move(text), std::move(structured));
  ToolResult failed = tool_error(std::move(text));
  failed.value["structuredContent"] = std::move(structured);
  co_return failed;
}

}  // namespace kesu::device_agent::builtin_connectors
