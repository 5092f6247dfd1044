#include "desktop-shell/records/update_notice.h"

#include <algorithm>
#include <array>

#include "base/private_file.h"
#include "base/text.h"

namespace kesu::desktop_shell {
namespace {

namespace private_file = base::private_file;

bool lower_digit_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr std::array<std::string_view, 11> kStatuses = {
    "busy",     "ready",    "failed",    "started",    "current",    "blocked",
    "disabled", "checking", "available", "installing", "downloading"};

}  // namespace

bool update_status_word(std::string_view word) {
  return std::ranges::find(kStatuses, word) != kStatuses.end();
}

bool update_reason_valid(std::string_view r) {
  return r.size() >= 7 && r.size() <= 128 && r.starts_with("update_") &&
         std::ranges::all_of(r, lower_digit_or_underscore);
}

bool version_chars_valid(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
  });
}

// The C1 controls U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
bool display_text_valid(std::string_view t) {
  if (t.empty() || t.size() > 1024 || !base::text::is_valid_utf8(t)) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

std::expected<RemoteUpdateNotice, json::Error> decode_update_notice(std::string_view bytes) {
  return json::read<RemoteUpdateNotice>(bytes);
}

bool validate_update_notice(const RemoteUpdateNotice& n) {
  return n.schema == kUpdateNoticeSchema && update_status_word(n.status) &&
         !n.checked_utc.empty() && n.checked_utc.size() <= 64 &&
         (!n.reason || update_reason_valid(*n.reason)) &&
         (!n.version || (n.version->size() <= 64 && version_chars_valid(*n.version))) &&
         (!n.update_text || display_text_valid(*n.update_text));
}

std::optional<RemoteUpdateNotice> read_update_notice(const std::filesystem::path& update_cache) {
  // A link at the file is refused; the read stops one byte past the limit, so a notice growing
  // meanwhile is never read beyond it.
  auto bytes = private_file::read_bounded(update_cache / kUpdateNoticeFile,
                                          RemoteUpdateNotice::kMaxFileBytes);
  if (!bytes) return std::nullopt;
  auto notice = decode_update_notice(*bytes);
  if (!notice || !validate_update_notice(*notice)) return std::nullopt;
  return *std::move(notice);
}

}  // namespace kesu::desktop_shell
