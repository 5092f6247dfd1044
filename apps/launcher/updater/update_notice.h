// The update notice "update-status.json" in the update cache: where the update stands, written
// by the launcher and the update worker at every stage and read back by the menu, the session
// replies and the desktop shell. One compact JSON object whose six members are always written,
// in this order (not sorted), through the atomic private-file writer:
//
//   {"schema":"vaxo.client-update-notice.v1","status":"failed","reason":"update_cancelled",
//    "version":null,"update_text":"当前 0.4.32；更新已取消，当前版本仍在使用。",
//    "checked_utc":"2024-05-01T08:00:00.5Z"}
//
//   auto written = write_update_status(cache, "downloading", std::nullopt, "0.4.32", "0.4.33");
//   if (auto notice = read_update_status(cache / kUpdateNoticeFile)) show(notice->update_text);
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::launcher {

inline constexpr std::string_view kUpdateNoticeFile = "update-status.json";
inline constexpr std::string_view kUpdateNoticeSchema = "vaxo.client-update-notice.v1";
// The largest notice read_update_status accepts.
inline constexpr std::size_t kUpdateNoticeLimit = 4096;

struct UpdateNoticeRecord {
  std::string schema;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> version;  // the offered version
  std::string update_text;
  std::string checked_utc;

  bool operator==(const UpdateNoticeRecord&) const = default;
};

// Makes the cache a private folder and writes the notice stamped now. Never refused for its
// values: a status outside the ten becomes "failed" with "update_operation_unconfirmed" (the
// given reason dropped), as does a failure without a valid reason code; the offered version is
// kept only when it passes the version rule and the status is not "current". The reason of any
// other status is written as given. Gives the record written, or
// "update_local_file_operation_failed" (the folder or the file) or
// "update_local_validation_failed" (a text that is not UTF-8).
[[nodiscard]] std::expected<UpdateNoticeRecord, std::string> write_update_status(
    const std::filesystem::path& cache, std::string_view status,
    std::optional<std::string_view> reason, std::optional<std::string_view> installed,
    std::optional<std::string_view> offered);

// The notice, or none when the file is missing or invalid in any way: a symbolic link or not a
// regular file, over 4,096 bytes, not the record (an object, or an array of its six values in
// order; a repeated member refused, unknown ones ignored; `reason` and `version` may be
// missing or null), a wrong schema, a status outside the ten, a reason or version breaking its
// rule, an `update_text` of 0 or over 1,024 bytes or holding a control character, a
// `checked_utc` of 0 or over 64 bytes.
[[nodiscard]] std::optional<UpdateNoticeRecord> read_update_status(
    const std::filesystem::path& file);

// The record's compact text, members in their order (reason and version null when absent).
[[nodiscard]] std::optional<std::string> encode_update_notice(const UpdateNoticeRecord& record);

}  // namespace kesu::launcher
