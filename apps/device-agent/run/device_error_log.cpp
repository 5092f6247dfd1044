#include "device-agent/run/device_error_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "device-link/profile_dir.h"
#include "platform/linux/folders.h"

namespace kesu::device_agent {
namespace {

constexpr std::size_t kMaxCloseReasonBytes = 123;

// One lock for every append of this process to any log file; never destroyed, so a thread
// logging while the process exits finds it alive.
std::mutex& log_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::optional<std::filesystem::path> app_support_dir() {
  auto folder = platform::folders::app_support();
  if (!folder || !device_link::ensure_private_dir(*folder)) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> app_support_subdir(std::string_view device_id) {
  auto folder = app_support_dir();
  if (!folder) return std::nullopt;
  return device_link::device_profile_dir(*folder, device_id);
}

std::optional<std::filesystem::path> error_log_path(bool enabled, std::string_view device_id) {
  if (!enabled) return std::nullopt;
  auto profile = app_support_subdir(device_id);
  if (!profile) return std::nullopt;
  return *profile / kDeviceErrorLogName;
}

std::expected<void, int> append_json_line(const std::filesystem::path& path,
                                          const nlohmann::json& value) {
  std::string line;
  line.reserve(128);
  line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  std::lock_guard lock(log_lock());
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file.ok()) return std::unexpected(errno);
  if (auto written = base::write_all(file.get(), line); !written)
    return std::unexpected(written.error());
  if (int error = file.close(); error != 0) return std::unexpected(error);
  return {};
}

std::expected<void, int> append_device_error(const std::filesystem::path& log,
                                             std::string_view code,
                                             std::optional<std::string_view> detail) {
  nlohmann::json record = nlohmann::json::object();
  record["code"] = std::string(code);
  if (detail) record["detail"] = std::string(*detail);
  record["unix_ms"] = unix_ms_now();
  return append_json_line(log, record);
}

nlohmann::json link_close_record(const link::CloseFrame& close) {
  std::string reason;
  for (char c : close.reason) {
    if (reason.size() == kMaxCloseReasonBytes) break;
    if (c >= 0x20 && c <= 0x7e) reason.push_back(c);
  }
  nlohmann::json record = nlohmann::json::object();
  record["close_code"] = close.code;
  record["code"] = std::string(link::link_end_reason(close));
  record["reason"] = std::move(reason);
  return record;
}

void log_link_close(std::string_view device_id, const std::optional<link::CloseFrame>& close) {
  if (!close) return;
  auto profile = app_support_subdir(device_id);
  if (!profile) return;
  (void)append_json_line(*profile / kDeviceErrorLogName, link_close_record(*close));
}

}  // namespace kesu::device_agent
