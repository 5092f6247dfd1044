#include "launcher/updater/update_notice.h"

#include <algorithm>

#include "base/json/record.h"
#include "base/private_file.h"
#include "base/text.h"
#include "launcher/files/private_files.h"
#include "launcher/files/time_stamp.h"
#include "launcher/updater/update_text.h"

namespace kesu::launcher {

namespace json = base::json;

constexpr auto json_record(json::For<UpdateNoticeRecord>) {
  using R = UpdateNoticeRecord;
  // `reason` and `version` may be missing or null in the object form; in the array form every
  // one of the six places is filled.
  return json::record<R>("UpdateNoticeRecord", json::field("schema", &R::schema),
                         json::field("status", &R::status), json::field("reason", &R::reason),
                         json::field("version", &R::version),
                         json::field("update_text", &R::update_text),
                         json::field("checked_utc", &R::checked_utc))
      .ignore_unknown()
      .none_as_null();
}

namespace {

// No code point below 32 or from 127 to 159.
bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    const auto scalar = base::text::decode_first(text);
    if (!scalar) return true;  // not UTF-8: never the case for text the reader gave
    if (scalar->scalar < 32 || (scalar->scalar >= 127 && scalar->scalar <= 159)) return true;
    text.remove_prefix(scalar->length);
  }
  return false;
}

bool valid(const UpdateNoticeRecord& r) {
  return r.schema == kUpdateNoticeSchema && is_known_update_status(r.status) &&
         (!r.reason || is_update_reason_code(*r.reason)) &&
         (!r.version || is_version_text(*r.version)) && !r.update_text.empty() &&
         r.update_text.size() <= 1024 && !has_control_character(r.update_text) &&
         !r.checked_utc.empty() && r.checked_utc.size() <= 64;
}

}  // namespace

std::optional<std::string> encode_update_notice(const UpdateNoticeRecord& record) {
  auto text = json::write(record);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<UpdateNoticeRecord, std::string> write_update_status(
    const std::filesystem::path& cache, std::string_view status,
    std::optional<std::string_view> reason, std::optional<std::string_view> installed,
    std::optional<std::string_view> offered) {
  if (!ensure_owned_private_dir(cache))
    return std::unexpected("update_local_file_operation_failed");
  UpdateNoticeRecord record;
  record.schema = kUpdateNoticeSchema;
  record.checked_utc = utc_now_rfc3339();
  if (!is_known_update_status(status)) {
    status = "failed";
    reason = "update_operation_unconfirmed";
  }
  if (status == "failed" && !(reason && is_update_reason_code(*reason))) {
    reason = "update_operation_unconfirmed";
  }
  record.status = status;
  if (reason) record.reason = std::string(*reason);
  if (offered && is_version_text(*offered) && status != "current") {
    record.version = std::string(*offered);
  }
  record.update_text = compose_update_text(record.status, installed, record.version, reason);

  const std::optional<std::string> text = encode_update_notice(record);
  if (!text) return std::unexpected("update_local_validation_failed");
  if (!write_private_file_atomic(cache / kUpdateNoticeFile, *text)) {
    return std::unexpected("update_local_file_operation_failed");
  }
  return record;
}

std::optional<UpdateNoticeRecord> read_update_status(const std::filesystem::path& file) {
  // Regular files only, no link followed, never blocking; at most one byte past the limit is
  // read. The notice lies in the user's own private folder: its owner is not examined.
  auto text = base::private_file::read_bounded(
      file, kUpdateNoticeLimit, base::private_file::Owner::any, base::private_file::Links::refuse);
  if (!text) return std::nullopt;
  auto record = json::read<UpdateNoticeRecord>(*text);
  if (!record || !valid(*record)) return std::nullopt;
  return std::move(*record);
}

}  // namespace kesu::launcher
