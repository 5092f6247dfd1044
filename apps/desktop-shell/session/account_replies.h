// The shell's strict reading of the launcher's answers to account operations (login, logout,
// enrolment, device authorisation, switching accounts, revoking the device, renewing and reading
// the session): only replies of a known shape pass, and an error only when its code, stage,
// status and user text all match one fixed table, so the chat page only ever shows texts the
// shell knows.
//
//   auto reply = account_request(client, "session", 0, false);   // or "invalid_session_reply"
//   Json shown = account_operation(client, "login", 7, false);   // {"status":...} in every case
//
// Called on worker threads; each request opens its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop-shell/session/launcher_session.h"

namespace kesu::desktop_shell::session {

using Json = nlohmann::json;

// One row of the error table: the code, the stage it must carry (empty: any stage name), the
// reply status it goes with and the user text, byte for byte.
struct AccountErrorRow {
  std::string_view code;
  std::string_view stage;
  std::string_view status;
  std::string_view message;
};
[[nodiscard]] std::span<const AccountErrorRow> account_error_table();

// The launcher request {"consent","generation","nonce","operation"} (keys in ascending order).
[[nodiscard]] Json launcher_request(const SessionClient& client, std::string_view operation,
                                    std::uint64_t generation, bool consent);

// Whether a reply passes every rule of the account reply shape.
[[nodiscard]] bool account_reply_valid(const Json& reply);

// The validated reply, the client's own code, or "invalid_session_reply".
[[nodiscard]] std::expected<Json, std::string> account_request(const SessionClient& client,
                                                               std::string_view operation,
                                                               std::uint64_t generation,
                                                               bool consent);

// Sleeps between the retries of a refused session read; tests pass their own.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
[[nodiscard]] Sleeper real_sleeper();

// A reply in every case: an operation outside the list, or with the other consent value, is not
// sent; failures give {"status":"temporarily_unavailable"}; a refused "session" is asked again
// after 100, 200 and 400 ms.
[[nodiscard]] Json account_operation(const SessionClient& client, std::string_view operation,
                                     std::uint64_t generation, bool consent,
                                     const Sleeper& sleep = real_sleeper());

// "cancel_login" with generation 0; the outcome is dropped.
void cancel_login_job(const SessionClient& client);

// {"status":"temporarily_unavailable"}
[[nodiscard]] Json temporarily_unavailable();

// True unless the text has 1 to 128 bytes of ASCII letters, digits, "_" and "-".
[[nodiscard]] bool identifier_invalid(std::string_view text);

// The "status" of the reply to subscribe_events.
enum class SubscriptionStatus { ready, other, invalid };
[[nodiscard]] SubscriptionStatus subscription_reply_status(const Json& reply);

}  // namespace kesu::desktop_shell::session
