#include "launcher/account/device_registration.h"

#include <algorithm>

#include "base/sha256.h"
#include "base/text.h"
#include "device-link/device_link.h"
#include "launcher/anchors.h"
#include "launcher/control/control_api.h"
#include "launcher/login/browser_login.h"
#include "platform/machine_identity.h"

namespace kesu::launcher {
namespace {

FlowError registration_error(std::string code) {
  return FlowError{std::move(code), "registration", FlowError::Kind::failed, false};
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> platform_uuid_of(std::string_view ioreg_output) {
  const std::string text = base::text::decode_utf8_lossy(ioreg_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(equals + 1);
    value = value.substr(0, value.find('='));
    value = base::text::trim(strip_quotes(base::text::trim(value)));
    if (value.empty()) continue;
    std::string uuid(value);
    std::ranges::transform(uuid, uuid.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return uuid;
  }
  return std::nullopt;
}

std::optional<std::string> machine_fingerprint_of(std::string_view prefix, std::string_view uuid) {
  std::string input(prefix);
  input.append(uuid);
  auto hex = base::sha256::hex(input);
  if (!hex) return std::nullopt;
  return std::move(*hex);
}

std::optional<std::string> machine_fingerprint() {
  const auto output = platform::machine_identity::platform_expert_device();
  if (!output) return std::nullopt;
  const auto uuid = platform_uuid_of(*output);
  if (!uuid) return std::nullopt;
  return machine_fingerprint_of(anchors::machine_fingerprint_prefix(), *uuid);
}

bool is_acceptable_device_id(std::string_view device_id) {
  return device_link::is_identifier(device_id) &&
         device_id.find_first_not_of('.') != std::string_view::npos;
}

std::expected<void, FlowError> register_device(const NativeOidcProfile& profile,
                                               EnrollmentState& record, std::string_view label) {
  if (!registration_pending_flag(record) || !has_real_user_id(record)) {
    return std::unexpected(registration_error("invalid_state"));
  }
  const WipedText* user_token = text_member(record, "user_token");
  if (!user_token) return std::unexpected(registration_error("missing_user_token"));

  Document request = Document::object();
  request["label"] = WipedText(label);
  if (const WipedText* replaces = text_member(record, "replaced_device_id");
      replaces && !replaces->empty()) {
    request["replaces"] = *replaces;
  }
  if (auto fingerprint = machine_fingerprint()) {
    request["machine_fingerprint"] = WipedText(*fingerprint);
  }

  auto answer = control_api_call(profile.endpoint.href(), "/v1/control/devices",
                                 view_of(*user_token), &request);
  if (!answer) {
    FlowError error = std::move(answer.error());
    error.stage = "registration";
    return std::unexpected(std::move(error));
  }

  const Document* grant = find_member(*answer, "token");
  if (!grant || !grant->is_object()) {
    return std::unexpected(registration_error("missing_device_grant"));
  }
  const WipedText* device_id = text_member(*answer, "device_id");
  const WipedText* role = text_member(*grant, "role");
  const std::int64_t expires_at = json_i64_member(*grant, "expires_at");
  if (!device_id || base::text::trim(view_of(*device_id)).empty() ||
      !is_acceptable_device_id(view_of(*device_id)) || !role || view_of(*role) != "device" ||
      expires_at <= unix_now_secs()) {
    return std::unexpected(registration_error("invalid_device_grant"));
  }
  const WipedText* device_token = text_member(*grant, "token");
  if (!device_token) return std::unexpected(registration_error("missing_device_token"));

  record["device_id"] = *device_id;
  record["device_token"] = *device_token;
  record["device_expires_at"] = expires_at;
  for (const char* member : {"device_rotation_pending", "device_rotation_nonce",
                             "registration_pending", "replaced_device_id"}) {
    record.erase(member);
  }
  return {};
}

}  // namespace kesu::launcher
