// The device-link session's small value types: who the session is (SessionIdentity), the device
// token (SecretToken), the capabilities the agent announces in its hello, and the source id that
// ties an action command to one capture source.
//
//   SessionIdentity id{"tenant", "device-1", "session-9", "clock-3"};
//   if (!id.validate()) return refuse();
//   auto token = SecretToken::create(std::move(token_text));  // the text is wiped either way
//   auto source = scoped_source_id(id, capture_source_key);  // "device:" + 64 hex digits
//   auto url = validate_endpoint(config.endpoint, allow_loopback);  // wss://..., or none
//
// The checks only say valid or invalid; callers choose their own reason codes. An identifier may
// hold "/" and ".", so a valid identity is never a safe path component.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "base/url/url.h"

namespace kesu::device_link {

// Identifier characters: A-Z, a-z, 0-9 and "-", ".", "/", ":", "_".
[[nodiscard]] bool is_identifier_char(char c) noexcept;
// 1 to 128 identifier characters.
[[nodiscard]] bool is_identifier(std::string_view text) noexcept;

struct SessionIdentity {
  std::string tenant_id;
  std::string device_id;
  std::string session_id;
  std::string client_clock_id;

  // Each of the four is 1 to 128 identifier characters.
  [[nodiscard]] bool validate() const noexcept;
};

// The device token: 1 to 8,192 bytes, each from "!" (0x21) to "~" (0x7E). Only create() makes one.
class SecretToken {
 public:
  static constexpr std::size_t kMaxBytes = 8192;

  // Takes the text over and wipes the caller's buffer whether or not it is accepted.
  [[nodiscard]] static std::optional<SecretToken> create(std::string&& text);
  [[nodiscard]] static std::optional<SecretToken> create(base::SecretString text);

  // The token bytes, for the hello only; never log them.
  [[nodiscard]] std::string_view expose() const noexcept { return text_.view(); }

 private:
  explicit SecretToken(base::SecretString text) : text_(std::move(text)) {}
  base::SecretString text_;
};

struct DeviceCapabilities {
  std::string platform;
  std::string architecture;
  std::string client_version;
  bool rgba_frames = false;
  bool mechanical_input = false;
  bool native_temporal_capture = false;

  // What the agent announces. The service expects exactly these values on every platform.
  [[nodiscard]] static DeviceCapabilities macos_native();

  bool operator==(const DeviceCapabilities&) const = default;
};

// "device:" followed by the lower-case hexadecimal SHA-256 of the compact JSON array
// [tenant_id, device_id, session_id, client_clock_id, source_key]; always 71 bytes. Fails with
// "source_key_not_utf8" for a key that is not UTF-8 (no JSON text holds it) and with
// "sha256_unavailable" when the digest cannot be computed.
[[nodiscard]] std::expected<std::string, std::string> scoped_source_id(
    const SessionIdentity& identity, std::string_view source_key);

// The service endpoint of the configuration as a WebSocket URL, or none. http becomes ws and
// https wss; any user name, password, query or fragment (a bare "#" too) refuses it. wss is
// accepted; ws only when loopback development is allowed and the host is a loopback IP literal
// (127.x.x.x or [::1]; a name such as localhost never counts). Every other scheme is refused.
[[nodiscard]] std::optional<base::url::Url> validate_endpoint(std::string_view endpoint,
                                                              bool allow_loopback_development);

}  // namespace kesu::device_link
