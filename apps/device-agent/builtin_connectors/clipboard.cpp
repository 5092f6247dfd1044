#include "device-agent/builtin_connectors/clipboard.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"
#include "device-agent/builtin_connectors/arguments.h"
#include "device-agent/process/child_process.h"
#include "platform/clipboard.h"

namespace kesu::device_agent::builtin_connectors {
namespace asio = boost::asio;
using process::ChildSpec;
using process::Stdio;
using process::Child;
using process::CappedBytes;
using process::CappedOutput;
using process::write_to_child;

namespace {

using base::json::FreeValue;

ChildSpec spec_of(const platform::ChildProgram& program) {
  ChildSpec spec;
  spec.program = program.program;
  spec.args = program.args;
  spec.environment = {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}};
  return spec;
}

}  // namespace

std::expected<PastedText, std::string> read_text_blocking() {
  ChildSpec spec = spec_of(platform::clipboard::paste_program());
  spec.out = Stdio::pipe;
  auto child = Child::spawn(spec);
  if (!child) return std::unexpected("pbpaste failed: " + base::os_error_text(child.error()));
  base::UniqueFd output = child->take_stdout();
  // One byte past the limit tells a longer clipboard; the rest is read and dropped, so that the
  // program never blocks on a full pipe.
  CappedBytes collected(kMaxClipboardBytes);
  std::vector<char> chunk(65536);
  for (;;) {
    const ssize_t n = ::read(output.get(), chunk.data(), chunk.size());
    if (n > 0) {
      collected.add(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected("pbpaste failed: " + base::os_error_text(errno));
    }
  }
  output.close();
  auto status = child->wait_blocking();
  if (!status) return std::unexpected("pbpaste failed: " + base::os_error_text(status.error()));
  if (!status->success()) return std::unexpected(std::string("pbpaste returned non-zero status"));
  CappedOutput pasted = std::move(collected).finish();
  return PastedText{std::move(pasted.text), pasted.truncated};
}

std::expected<void, std::string> write_text_blocking(std::string text) {
  ChildSpec spec = spec_of(platform::clipboard::copy_program());
  spec.in = Stdio::pipe;
  auto child = Child::spawn(spec);
  if (!child) return std::unexpected("pbcopy failed: " + base::os_error_text(child.error()));
  base::UniqueFd input = child->take_stdin();
  if (auto written = write_to_child(input.get(), text); !written) {
    return std::unexpected("pbcopy stdin failed: " + base::os_error_text(written.error()));
  }
  // The end of its input tells the program that the text is complete.
  input.close();
  auto status = child->wait_blocking();
  if (!status) return std::unexpected("pbcopy wait failed: " + base::os_error_text(status.error()));
  if (!status->success()) return std::unexpected(std::string("pbcopy returned non-zero status"));
  return {};
}

boost::asio::awaitable<Outcome> read_text(base::async::Runtime& runtime) {
  auto job = runtime.spawn_blocking([] { return read_text_blocking(); });
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string("clipboard_task_failed"));
  if (!*done) co_return tool_error(std::move(done->error()));
  PastedText& pasted = **done;
  FreeValue structured = FreeValue::object();
  structured["bytes"] = pasted.text.size();
  structured["chars"] = base::text::count_scalars(pasted.text);
  structured["truncated"] = pasted.truncated;
  co_return tool_success(std::move(pasted.text), std::move(structured));
}

boost::asio::awaitable<Outcome> write_text(base::async::Runtime& runtime, FreeValue arguments) {
  auto text = required_string(arguments, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (text->size() > kMaxClipboardBytes) {
    co_return tool_error("clipboard text exceeds maximum size of " +
                         std::to_string(kMaxClipboardBytes) + " bytes");
  }
  const std::size_t chars = base::text::count_scalars(*text);
  const std::size_t bytes = text->size();
  auto job = runtime.spawn_blocking(
      [copy = std::string(*text)]() mutable { return write_text_blocking(std::move(copy)); });
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string("clipboard_task_failed"));
  if (!*done) co_return tool_error(std::move(done->error()));
  FreeValue structured = FreeValue::object();
  structured["written_bytes"] = bytes;
  structured["written_chars"] = chars;
  co_return tool_success("copied " + std::to_string(chars) + " chars (" + std::to_string(bytes) +
                             " bytes) to clipboard",
                         std::move(structured));
}

}  // namespace kesu::device_agent::builtin_connectors
