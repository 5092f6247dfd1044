// open_target, list_processes, system_info, list_monitors and select_monitor.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <utility>

#include "base/async/select.h"
#include "base/os_error.h"
#include "base/text.h"
#include "device-agent/builtin_connectors/arguments.h"
#include "device-agent/process/child_process.h"
#include "device-agent/builtin_connectors/path_expansion.h"
#include "device-agent/builtin_connectors/system_tools.h"
#include "platform/opener.h"
#include "ui/capture/topology.h"

namespace kesu::device_agent::builtin_connectors {
namespace asio = boost::asio;
using process::ChildSpec;
using process::Stdio;
using process::Child;
using process::read_capped_output;

namespace {

namespace async = base::async;
using base::json::FreeValue;
using ui::capture_types::MonitorInfo;

constexpr std::size_t kMaxTargetBytes = 2048;
constexpr std::uint64_t kDefaultProcessLimit = 50;
constexpr std::uint64_t kMaxProcessLimit = 200;
constexpr auto kProcessListLimit = std::chrono::seconds(5);
constexpr std::size_t kProcessOutputCap = 262144;

// Below U+0020, U+007F, and U+0080 to U+009F (encoded C2 80 to C2 9F; C2 only ever leads).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::expected<void, std::string> open_target_blocking(const std::string& target) {
  const auto program = platform::opener::open_program(target);
  ChildSpec spec;
  spec.program = program.program;
  spec.args = program.args;
  auto child = Child::spawn(spec);
  if (!child) return std::unexpected("open failed: " + base::os_error_text(child.error()));
  auto status = child->wait_blocking();
  if (!status) return std::unexpected("open failed: " + base::os_error_text(status.error()));
  if (!status->success()) return std::unexpected(std::string("open returned non-zero status"));
  return {};
}

// MonitorInfo's own JSON form (its scale written as the shortest text of the 32-bit float), as
// a value to place inside a result.
FreeValue monitor_json(const MonitorInfo& monitor) {
  FreeValue value = FreeValue::parse(monitor.to_json(), nullptr, false);
  return value.is_discarded() ? FreeValue(nullptr) : value;
}

FreeValue monitors_json(const std::vector<MonitorInfo>& monitors) {
  FreeValue list = FreeValue::array();
  for (const auto& m : monitors) list.push_back(monitor_json(m));
  return list;
}

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

FreeValue host_name() {
  if (auto name = unicode_variable("COMPUTERNAME")) return *name;
  if (auto name = unicode_variable("HOSTNAME")) return *name;
  // Neither reaches the agent through the launcher's environment: ask the system.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return nullptr;
  return base::text::decode_utf8_lossy(buffer);
}

struct MonitorListing {
  std::vector<MonitorInfo> monitors;
  std::optional<std::string> selected;
  std::optional<MonitorInfo> active;
};

std::expected<MonitorListing, std::string> list_monitors_blocking() {
  auto monitors = ui::wgc_frame_source::list_monitors();
  if (!monitors) return std::unexpected(std::move(monitors.error()));
  return MonitorListing{std::move(*monitors), ui::capture_types::selected_capture_monitor_id(),
                        ui::capture_types::active_capture_monitor()};
}

}  // namespace

asio::awaitable<Outcome> open_target(async::Runtime& runtime, FreeValue arguments) {
  auto argument = required_string(arguments, "target");
  if (!argument) co_return std::unexpected(std::move(argument.error()));
  const std::string_view trimmed = base::text::trim(*argument);
  if (trimmed.empty() || trimmed.size() > kMaxTargetBytes || has_control_character(trimmed)) {
    co_return tool_error("target must be a valid URL or local path");
  }
  std::string target;       // as the result shows it
  std::string handed_over;  // as the opener gets it
  bool url = false;
  if (trimmed.starts_with("https://") || trimmed.starts_with("http://")) {
    target = trimmed;
    handed_over = target;
    url = true;
  } else if (trimmed.find("://") != std::string_view::npos) {
    co_return tool_error("only http://, https://, or existing local file/folder paths are allowed");
  } else {
    auto path = expand_user_path(trimmed);
    if (!path) co_return tool_error(std::move(path.error()));
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      co_return tool_error("target path does not exist: " + path_text(*path));
    }
    target = path_text(*path);
    // The path that was found, byte for byte (its text may hold U+FFFD in place of bytes).
    handed_over = path->native();
  }

  auto job = runtime.spawn_blocking([handed_over] { return open_target_blocking(handed_over); });
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string("open_target_task_failed"));
  if (!*done) co_return tool_error(std::move(done->error()));
  FreeValue structured = FreeValue::object();
  structured["opened"] = target;
  structured["url"] = url;
  co_return tool_success("opened " + target, std::move(structured));
}

std::vector<ProcessEntry> parse_process_list(std::string_view output,
                                             std::optional<std::string_view> filter,
                                             std::size_t limit) {
  std::vector<ProcessEntry> entries;
  std::size_t at = 0;
  std::string lowered;
  while (at < output.size() && entries.size() < limit) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = base::text::split_white_space(base::text::trim(line));
    if (fields.size() < 3) continue;
    std::string_view pid_text = fields[0];
    if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
    std::uint32_t pid = 0;
    const auto [rest, ec] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (pid_text.empty() || ec != std::errc() || rest != pid_text.data() + pid_text.size())
      continue;
    std::string name(fields[2]);
    for (std::size_t i = 3; i < fields.size(); ++i) {
      name += ' ';
      name += fields[i];
    }
    if (filter) {
      base::text::ascii_lower_into(name, lowered);
      if (lowered.find(*filter) == std::string::npos) continue;
    }
    entries.push_back({pid, std::string(fields[1]) + " K", std::move(name)});
  }
  return entries;
}

asio::awaitable<Outcome> list_processes(async::Runtime& runtime, FreeValue arguments) {
  std::optional<std::string> filter;
  if (auto text = optional_string(arguments, "filter")) {
    const std::string_view trimmed = base::text::trim(*text);
    if (!trimmed.empty()) filter = base::text::ascii_lower(trimmed);
  }
  const std::uint64_t limit = std::clamp<std::uint64_t>(
      optional_integer(arguments, "limit").value_or(kDefaultProcessLimit), 1, kMaxProcessLimit);

  ChildSpec spec;
  spec.program = "ps";
  spec.args = {"-eo", "pid=,rss=,comm="};
  spec.out = Stdio::pipe;
  auto child = Child::spawn(spec);
  if (!child) {
    co_return tool_error("cannot list processes: " + base::os_error_text(child.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  auto reader = runtime.spawn(read_capped_output(child->take_stdout(), kProcessOutputCap));
  {
    auto wait =
        async::select(child->exited(executor), async::sleep_for(executor, kProcessListLimit));
    auto which = co_await std::move(wait);
    if (which.index() == 1) {
      child->kill();
      auto reaped = child->exited(executor);
      (void)co_await std::move(reaped);
      co_return tool_error("list_processes timed out");
    }
  }
  auto joined = co_await reader.join();
  const std::string output = joined ? std::move(joined->text) : std::string();

  const auto entries = parse_process_list(
      output, filter ? std::optional<std::string_view>(*filter) : std::nullopt, limit);
  std::string text;
  FreeValue processes = FreeValue::array();
  for (const auto& e : entries) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{} (pid={}, mem={})", e.name, e.pid, e.memory);
    FreeValue entry = FreeValue::object();
    entry["memory"] = e.memory;
    entry["name"] = e.name;
    entry["pid"] = e.pid;
    processes.push_back(std::move(entry));
  }
  FreeValue structured = FreeValue::object();
  structured["count"] = entries.size();
  structured["processes"] = std::move(processes);
  co_return tool_success(std::move(text), std::move(structured));
}

FreeValue system_info_blocking() {
  FreeValue info = FreeValue::object();
  // One platform towards the service and the assistant, as in the Hello.
  info["os"] = "macos";
  info["arch"] = "x86_64";
  info["hostname"] = host_name();
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  info["cpu_threads"] = processors > 0 ? static_cast<std::uint64_t>(processors) : 1;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  info["cwd"] = ec ? FreeValue(nullptr) : FreeValue(path_text(cwd));
  const char* home = std::getenv("HOME");
  info["home"] = home != nullptr && *home != '\0' ? FreeValue(base::text::decode_utf8_lossy(home))
                                                  : FreeValue(nullptr);
  auto monitors = ui::wgc_frame_source::list_monitors();
  info["monitors"] = monitors ? monitors_json(*monitors) : FreeValue::array();
  return info;
}

asio::awaitable<Outcome> system_info(async::Runtime& runtime) {
  auto job = runtime.spawn_blocking([] { return system_info_blocking(); });
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string("system_info_task_failed"));
  std::string text = base::json::compact(*done);
  co_return tool_success(std::move(text), std::move(*done));
}

asio::awaitable<Outcome> list_monitors(async::Runtime& runtime) {
  auto job = runtime.spawn_blocking([] { return list_monitors_blocking(); });
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string("list_monitors_task_failed"));
  if (!*done) co_return tool_error(std::move(done->error()));
  const MonitorListing& listing = **done;
  std::string text;
  for (const auto& m : listing.monitors) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{}: {} ({}x{} at {},{}, scale {:.2f}x)", m.id, m.name, m.width, m.height,
                        m.left, m.top, m.dpi_scale);
    if (m.is_primary) text += " [primary]";
    if (listing.selected && *listing.selected == m.id) text += " [capturing]";
  }
  FreeValue structured = FreeValue::object();
  structured["active_monitor"] =
      listing.active ? monitor_json(*listing.active) : FreeValue(nullptr);
  structured["count"] = listing.monitors.size();
  structured["monitors"] = monitors_json(listing.monitors);
  structured["selected_monitor_id"] =
      listing.selected ? FreeValue(*listing.selected) : FreeValue(nullptr);
  co_return tool_success(std::move(text), std::move(structured));
}

asio::awaitable<Outcome> select_monitor(async::Runtime& runtime, FreeValue arguments) {
  std::optional<std::string> id;
  if (const auto found = arguments.is_object() ? arguments.find("monitor_id") : arguments.end();
      found != arguments.end() && !found->is_null()) {
    if (!found->is_string()) co_return tool_error("monitor_id must be a string or null");
    const std::string_view trimmed = base::text::trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) co_return tool_error("monitor_id must be a non-empty string or null");
    id = std::string(trimmed);
  }
  auto job = runtime.spawn_blocking([id] {
    return ui::wgc_frame_source::select_capture_monitor(id ? std::optional<std::string_view>(*id)
                                                           : std::nullopt);
  });
  auto done = co_await job.join();
  if (!done) co_return std::unexpected(std::string("select_monitor_task_failed"));
  if (!*done) co_return tool_error(std::move(done->error()));
  const MonitorInfo& m = **done;
  std::string text = fmt::format("capture monitor set to {} ({}x{} at {},{})", m.id, m.width,
                                 m.height, m.left, m.top);
  FreeValue structured = FreeValue::object();
  structured["monitor"] = monitor_json(m);
  co_return tool_success(std::move(text), std::move(structured));
}

}  // namespace kesu::device_agent::builtin_connectors
