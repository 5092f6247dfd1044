#include "desktop-shell/app/voice_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace kesu::desktop_shell {
namespace {

constexpr std::size_t kMaxRecordBytes = 1024;
constexpr std::string_view kRecordFile = "last-voice-failure.json";

constexpr std::array<std::string_view, 33> kRecordedCodes = {
    "voice_busy",
    "tts_failed",
    "tts_unavailable",
    "tts_data_missing",
    "voice_reply_stale",
    "tts_assets_missing",
    "chinese_tts_missing",
    "tts_runtime_conflict",
    "speech_assets_missing",
    "voice_reply_duplicate",
    "tts_model_unavailable",
    "voice_shutdown_pending",
    "microphone_unavailable",
    "tts_asset_path_invalid",
    "speech_runtime_conflict",
    "tts_runtime_unavailable",
    "tts_asset_hash_mismatch",
    "tts_playback_unavailable",
    "speech_asset_path_invalid",
    "speech_runtime_unavailable",
    "speech_asset_hash_mismatch",
    "voice_command_out_of_order",
    "tts_asset_manifest_invalid",
    "tts_asset_path_unsupported",
    "local_recognizer_overloaded",
    "local_recognizer_unavailable",
    "voice_text_capacity_exceeded",
    "tts_runtime_version_mismatch",
    "speech_asset_manifest_invalid",
    "microphone_format_unsupported",
    "voice_audio_capacity_exceeded",
    "voice_event_capacity_exceeded",
    "speech_runtime_version_mismatch",
};

bool real_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Absent, or a plain file small enough to be one of ours.
bool replaceable(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxRecordBytes;
}

bool safe_to_write(const std::filesystem::path& folder, const std::filesystem::path& target) {
  return real_directory(folder) && real_directory(folder.parent_path()) && replaceable(target);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void record_voice_failure(const std::filesystem::path& window_position_path,
                          std::string_view reason) {
  if (std::ranges::find(kRecordedCodes, reason) == kRecordedCodes.end()) return;
  if (!window_position_path.has_filename()) return;
  const std::filesystem::path folder = window_position_path.parent_path();
  if (!folder.string().starts_with("/")) return;

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const auto pid = ::getpid();
  const nlohmann::json record = {
      {"pid", pid}, {"reason", reason}, {"schema", "vaxo.voice-failure.v1"}, {"utc_epoch_ms", ms}};
  const std::string text = record.dump();
  if (text.size() > kMaxRecordBytes) return;

  const std::filesystem::path target = folder / kRecordFile;
  if (!safe_to_write(folder, target)) return;
  const std::filesystem::path temporary =
      folder / (".last-voice-failure-" + std::to_string(pid) + "-" + std::to_string(ms) + ".tmp");
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || !safe_to_write(folder, target) ||
      ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

}  // namespace kesu::desktop_shell
