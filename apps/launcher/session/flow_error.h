// The one failure record of the launcher's account work (sign-in, login profile, identity
// provider, control-plane calls, device registration and revocation, saving the state) and its
// translation, at the edge, into the fixed outcome the desktop shell shows the user.
//
//   if (!answer) return std::unexpected(FlowError{"not_object", "regional",
//   FlowError::Kind::failed});
//   ...
//   Document reply = error_reply(error);   // {"error":{"code","message","stage"},"status"}
//
// `code` is a snake_case reason code, possibly followed by ":" and a detail (a library's
// message, never a secret); it stays inside the launcher: only the outcome code, the stage and
// the user text reach the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/files/document.h"

namespace kesu::launcher {

struct FlowError {
  // What the failure means for the user. A time-out is `failed`; a loopback redirect port that
  // cannot be used is `refused`.
  enum class Kind : std::uint8_t {
    cancelled,     // the user cancelled
    not_enabled,   // the account is not enabled for this release
    unauthorized,  // the sign-in was refused or has expired
    refused,
    failed,  // any other failure
  };

  std::string code;
  // The step that failed: "configuration", "discovery", "browser", "callback", "token",
  // "identity", "regional" (control-plane calls), "registration", "device", "session", "logout",
  // "login", "account", "startup", "persistence"; other words fall back to "session".
  std::string stage;
  Kind kind = Kind::failed;
  // Set only for connection failures and captive-portal answers of identity-provider requests.
  bool network = false;

  bool operator==(const FlowError&) const = default;
};

// The same record under the name the session coordinator's code uses.
using SessionError = FlowError;

// "cancelled", "not_enabled", "unauthorized", "refused", "failed".
[[nodiscard]] std::string_view kind_name(FlowError::Kind kind) noexcept;
[[nodiscard]] std::optional<FlowError::Kind> kind_from_name(std::string_view name) noexcept;

// Errors that several flows build.
// A failure of `kind` at `stage`, not the network's.
[[nodiscard]] FlowError flow_error(std::string code, std::string stage,
                                   FlowError::Kind kind = FlowError::Kind::failed);
[[nodiscard]] FlowError control_read_error(std::string_view message);  // "read:" + message
[[nodiscard]] FlowError control_json_error(std::string_view message);  // "json:" + message
[[nodiscard]] FlowError control_not_object();
[[nodiscard]] FlowError release_not_available();
[[nodiscard]] FlowError invalid_me_response();
[[nodiscard]] FlowError missing_token();
[[nodiscard]] FlowError missing_email_auth();
[[nodiscard]] FlowError missing_device_token();

struct OutcomeText {
  std::string_view code;
  std::string stage;
  std::string_view message;
};

// The outcome code, stage and Chinese user text for an error: chosen by kind first, then, for
// `refused` and `failed`, by the stage word. Never fails.
[[nodiscard]] OutcomeText login_outcome_text(const FlowError& error);

// The session reply for an error: {"error":{"code","message","stage"},"status"}, with status
// "login_required" for that outcome code and "temporarily_unavailable" otherwise. The error's
// code is not part of it.
[[nodiscard]] Document error_reply(const FlowError& error);

}  // namespace kesu::launcher
