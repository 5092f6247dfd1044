#include "launcher/supervisor/device_refusal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "launcher/files/document.h"
#include "launcher/supervisor/agent_lines.h"

namespace kesu::launcher {
namespace {

constexpr std::uint64_t kMaxGrowth = 65536;
constexpr std::size_t kMaxLine = 4096;

constexpr std::string_view kRefusalReasons[] = {"same_device_active", "account_device_active",
                                                "service_shutting_down", "region_device_capacity",
                                                "account_signed_in_elsewhere"};

const WipedText* text_member(const DocumentObject& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const WipedText&>();
}

}  // namespace

std::optional<std::string> latest_device_refusal(const std::filesystem::path& device_dir,
                                                 std::uint64_t offset) {
  const std::filesystem::path log = device_dir / kDeviceErrorLog;
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < offset || size - offset > kMaxGrowth) return std::nullopt;

  base::UniqueFd file(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) return std::nullopt;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::nullopt;

  // Never more than the growth allowed: a log that keeps growing cannot hold the reading.
  AgentLineReader lines(file.get(), kMaxLine, AgentLineReader::OverLong::stop, kMaxGrowth);
  std::string last;
  while (auto line = lines.next()) {
    if (!line->empty()) last.assign(*line);
  }
  if (lines.stopped_at_long_line() || last.empty()) return std::nullopt;

  auto record = parse_document(last);
  if (!record || !record->is_object()) return std::nullopt;
  const DocumentObject& object = record->get_ref<const DocumentObject&>();
  const WipedText* code = text_member(object, "code");
  if (code == nullptr) return std::nullopt;
  if (*code == "stop_hotkey" || *code == "account_signed_in_elsewhere") {
    return std::string(*code);
  }
  if (*code != "link_refused") return std::nullopt;
  const auto close_code = object.find("close_code");
  if (close_code == object.end() || !close_code->second.is_number_integer() ||
      close_code->second != 1008) {
    return std::nullopt;
  }
  const WipedText* reason = text_member(object, "reason");
  if (reason == nullptr ||
      std::ranges::find(kRefusalReasons, std::string_view(*reason)) == std::end(kRefusalReasons)) {
    return std::nullopt;
  }
  return std::string(*reason);
}

}  // namespace kesu::launcher
