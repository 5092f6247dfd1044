// The launcher's update notice as the shell reads it: "update-status.json" in the updater's
// cache folder, the outcome of the latest update activity, shown in the shell's pages. The shell
// reads it directly, strictly, and never writes it.
//
//   auto notice = read_update_notice(*kesu::platform::folders::update_cache());
//   if (notice) post(update_notice_event(*notice));
//
// Every failure gives no notice, silently: a missing file, a symbolic link, anything but a
// regular file of ours, more than 4,096 bytes, a decoding error (an unknown member included, so
// a newer launcher's notice is refused whole) or a value outside the accepted ones.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

inline constexpr std::string_view kUpdateNoticeFile = "update-status.json";
inline constexpr std::string_view kUpdateNoticeSchema = "vaxo.client-update-notice.v1";

struct RemoteUpdateNotice {
  std::string schema;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> version;
  std::optional<std::string> update_text;
  std::string checked_utc;

  bool operator==(const RemoteUpdateNotice&) const = default;

  static constexpr std::size_t kMaxFileBytes = 4096;
};

// The array form needs all six elements (null for an absent text): `checked_utc`, which comes
// last, is required, so a shorter array is "invalid length N" however it ends.
constexpr auto json_record(json::For<RemoteUpdateNotice>) {
  using T = RemoteUpdateNotice;
  return json::record<T>("RemoteUpdateNotice", json::field("schema", &T::schema),
                         json::field("status", &T::status), json::field("reason", &T::reason),
                         json::field("version", &T::version),
                         json::field("update_text", &T::update_text, json::defaulted),
                         json::field("checked_utc", &T::checked_utc));
}

// One of the eleven status words of notices and update replies.
[[nodiscard]] bool update_status_word(std::string_view word);
// 7 to 128 bytes of lowercase ASCII letters, digits and "_", beginning "update_".
[[nodiscard]] bool update_reason_valid(std::string_view reason);
// Every byte an ASCII letter, a digit, "+", "-", "." or "_" (an empty text passes).
[[nodiscard]] bool version_chars_valid(std::string_view version);
// 1 to 1,024 bytes of UTF-8 without U+0000..U+001F and U+007F..U+009F: a launcher text that
// may be shown to the user.
[[nodiscard]] bool display_text_valid(std::string_view text);

// The notice from the file's bytes: the record's rules only.
[[nodiscard]] std::expected<RemoteUpdateNotice, json::Error> decode_update_notice(
    std::string_view bytes);

// Whether the notice holds accepted values, checked in this order: `schema` exactly the notice
// schema; `status` one of the eleven status words; `checked_utc` 1 to 64 bytes; `reason` (when
// present) 7 to 128 bytes of lowercase ASCII letters, digits and "_" beginning "update_";
// `version` (when present) at most 64 bytes of ASCII letters, digits, "+", "-", "." and "_";
// `update_text` (when present) 1 to 1,024 bytes without U+0000..U+001F and U+007F..U+009F.
[[nodiscard]] bool validate_update_notice(const RemoteUpdateNotice& notice);

// The checked notice in `update_cache` (the updater's cache folder), or none.
[[nodiscard]] std::optional<RemoteUpdateNotice> read_update_notice(
    const std::filesystem::path& update_cache);

}  // namespace kesu::desktop_shell
