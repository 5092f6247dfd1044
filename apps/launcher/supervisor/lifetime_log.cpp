#include "launcher/supervisor/lifetime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "base/fd.h"
#include "launcher/files/json_lines.h"
#include "launcher/files/time_stamp.h"
#include "launcher/supervisor/supervisor.h"

namespace kesu::launcher {
namespace {

constexpr std::size_t kPanicReportLimit = 1024;

// "FILE:LINE": the file part 1 to 96 of A-Z a-z 0-9 "." "-" "_", the line an unsigned 32-bit
// decimal number with an optional "+".
bool is_panic_location(std::string_view location) {
  const auto colon = location.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view file = location.substr(0, colon);
  std::string_view line = location.substr(colon + 1);
  if (file.empty() || file.size() > 96) return false;
  for (const char c : file) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty()) return false;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), number);
  return error == std::errc{} && end == line.data() + line.size();
}

}  // namespace

bool checks_panic_report(std::string_view operation) noexcept {
  return operation == "shell_exited" || operation == "device_exited" ||
         operation == "device_refused" || operation == "device_failed_before_connection";
}

Document lifetime_event_line(std::string_view operation, pid_t pid, const ChildOutcome* details,
                             std::optional<bool> crash_record_exists, std::string_view utc) {
  Document line = Document::object();
  line["crash_record_exists"] = crash_record_exists ? Document(*crash_record_exists) : nullptr;
  line["exit_code"] = details != nullptr && details->exit_code_present
                          ? Document(std::int64_t{details->exit_code})
                          : nullptr;
  line["forced"] = details != nullptr ? Document(details->forced) : nullptr;
  line["normal"] = details != nullptr
                       ? Document(details->terminated && !details->forced &&
                                  details->exit_code_present && details->exit_code == 0)
                       : nullptr;
  line["operation"] = std::string(operation);
  line["pid"] = std::int64_t{pid};
  line["reason"] = details != nullptr && details->reason ? Document(*details->reason) : nullptr;
  line["schema"] = "vaxo.client-lifetime.v1";
  line["terminated"] = details != nullptr ? Document(details->terminated) : nullptr;
  line["utc"] = std::string(utc);
  return line;
}

bool panic_report_exists(const std::filesystem::path& legacy_dir, std::string_view device_id,
                         pid_t pid) {
  if (!is_safe_device_id(device_id) || pid == 0) return false;
  const auto folder = legacy_dir / device_id;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  const auto file = folder / "last-panic.json";
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(kPanicReportLimit)) {
    return false;
  }
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return false;
  std::array<char, kPanicReportLimit + 1> buffer{};
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > kPanicReportLimit) return false;
  }
  const auto report = parse_document({buffer.data(), size}, RepeatedKeys::refuse);
  if (!report || !report->is_object() || report->size() != 5) return false;
  const auto report_pid = int64_of(find_member(*report, "pid"));
  const auto location = find_text_member(*report, "location");
  return find_text_member(*report, "schema") == "vaxo.panic.v1" &&
         find_text_member(*report, "code") == "rust_panic" &&
         find_text_member(*report, "category") == "panic_abort" && report_pid && *report_pid >= 0 &&
         *report_pid == pid && location && is_panic_location(*location);
}

void record_lifetime_event(const Supervisor& supervisor, std::string_view operation, pid_t pid,
                           const ChildOutcome* details) {
  std::optional<bool> crash_record;
  if (checks_panic_report(operation)) {
    const auto device_id = supervisor.safe_device_id();
    crash_record = device_id && panic_report_exists(supervisor.paths().legacy_dir, *device_id, pid);
  }
  const Document line =
      lifetime_event_line(operation, pid, details, crash_record, utc_now_rfc3339());
  (void)append_json_line(supervisor.paths().data_dir / kLifetimeLog, line);
}

}  // namespace kesu::launcher
