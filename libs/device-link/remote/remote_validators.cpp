#include "device-link/remote/remote_validators.h"

#include "base/text.h"
#include "device-link/device_link.h"
#include "device-link/protocol/remote_messages.h"

namespace kesu::device_link {

namespace {

constexpr std::size_t kMaxLabelScalars = 64;
constexpr std::size_t kMaxContentBytes = 16384;

bool is_control(char32_t c) noexcept {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Valid UTF-8 without control characters.
bool free_of_controls(std::string_view text) noexcept {
  while (!text.empty()) {
    auto scalar = base::text::decode_first(text);
    if (!scalar || is_control(scalar->scalar)) return false;
    text.remove_prefix(scalar->length);
  }
  return true;
}

bool is_token_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_token(std::string_view text, std::size_t min, std::size_t max) noexcept {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_short_text(std::string_view text) noexcept {
  return text.size() <= 128 && free_of_controls(text);
}

bool is_long_text(std::string_view text, std::size_t max) noexcept {
  return text.size() <= max && text.find('\0') == std::string_view::npos &&
         base::text::is_valid_utf8(text);
}

bool is_valid_remote_peer_label(std::string_view label) noexcept {
  if (!base::text::is_valid_utf8(label)) return false;
  if (base::text::trim(label).empty()) return false;
  if (base::text::count_scalars(label) > kMaxLabelScalars) return false;
  return free_of_controls(label);
}

bool is_valid_remote_task_content(std::string_view content) noexcept {
  if (content.size() > kMaxContentBytes || !base::text::is_valid_utf8(content)) return false;
  if (base::text::trim(content).empty()) return false;
  return content.find('\0') == std::string_view::npos;
}

}  // namespace

bool validate_remote_task_submit(std::string_view peer_id, std::string_view peer_label,
                                 std::string_view content) noexcept {
  return is_identifier(peer_id) && is_valid_remote_peer_label(peer_label) &&
         is_valid_remote_task_content(content);
}

bool validate_remote_reconnect_request(std::string_view session_id, std::string_view peer_id,
                                       std::string_view reconnect_nonce) noexcept {
  return is_token(session_id, 1, 128) && is_identifier(peer_id) &&
         is_token(reconnect_nonce, 16, 128);
}

bool protocol::RemoteProjectionSnapshot::validate() const noexcept {
  return is_short_text(task_id) && is_short_text(run_state) && is_short_text(request_stage) &&
         is_short_text(continuation_reason) && is_long_text(response, 65536) &&
         is_long_text(error, 2048);
}

std::expected<void, remote::RemoteError> protocol::RemoteToDesktop::validate() const {
  using Kind = remote::RemoteError::Kind;
  if (const auto* hello = std::get_if<Hello>(&kind)) {
    if (!is_identifier(hello->peer_id) || !is_valid_remote_peer_label(hello->peer_label))
      return std::unexpected(Kind::InvalidPayload);
    if (auto key = remote::decode_p256_public_key(hello->peer_pubkey_b64); !key)
      return std::unexpected(std::move(key.error()));
    return {};
  }
  // A task's content is not checked here: a bad one (empty, blank, too long, holding a NUL) is
  // answered with the receipt "invalid_task_payload" by the session, not dropped unanswered.
  return {};
}

}  // namespace kesu::device_link
