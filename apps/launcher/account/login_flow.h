// The login flow behind the session operations "login", "register" and "enroll": the browser
// sign-in, the account check at the control plane (GET /v1/control/me), and the new enrollment
// record it makes from the current one. It installs nothing: the caller gets a new record (or
// an error) and installs it through the session coordinator; the current record is never
// changed.
//
//   auto next = login_flow(profile, coordinator->snapshot_state(), "login");
//   if (!next) return error_reply(next.error());
//   auto reply = coordinator->accept_session(std::move(*next));
//
// The same account signing in again keeps its device registration and takes the new session;
// another account gets a fresh record ("pending-" device id, registration_pending). "enroll"
// also registers the device, and is refused on a device already registered. Checks made before
// the browser opens: the mode ("invalid_mode"), "enroll_already_registered", and for a record
// not yet registered that it was made with this login profile and endpoint ("profile_mismatch").
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "launcher/account/enrollment_record.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

[[nodiscard]] std::expected<EnrollmentState, SessionError> login_flow(
    const NativeOidcProfile& profile, const std::optional<EnrollmentState>& old,
    std::string_view operation);

// Whether a stored record can be kept: its endpoint is the profile's and its login record
// still belongs to the profile's identity provider.
[[nodiscard]] bool saved_login_matches(const EnrollmentState& state,
                                       const NativeOidcProfile& profile,
                                       const Document& email_auth);

}  // namespace kesu::launcher
