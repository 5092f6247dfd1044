// The launcher's whole account and device state: one JSON object, EnrollmentState, kept in
// memory by the session coordinator and stored sealed in "enrollment.enc". It is handled as a
// generic map: every operation changes only the members it names, so that members written by
// one flow survive the others.
//
//   auto record = new_enrollment_record(profile, login_result, login_result["email_auth"],
//                                       user_id, tenant_id);      // after the browser sign-in
//   if (!record) return std::unexpected(record.error());
//   apply_user_session(*record, renewal_answer);                  // a renewed app session
//   if (has_real_user_id(*record) && registration_pending_flag(*record)) register ...
//
// Members (secret ones only in the sealed file and in memory): endpoint, tenant_id, user_id,
// device_id ("pending-" + 43 random characters until registered), development, email_login,
// profile_sha256, auth_state ("login_required", "active", "logged_out"), registration_pending,
// user_expires_at, user_token (secret), family_id, generation, family_expires_at,
// identity_subject, email_auth (secret: the login record), device_token (secret),
// device_expires_at, device_rotation_pending, device_rotation_nonce, replaced_device_id,
// idp_refresh_pending, renew_pending, renew_rotation_nonce. Expiry times are integer seconds
// since the Unix epoch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/files/document.h"
#include "launcher/login/id_token.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

using EnrollmentState = Document;

// The names of the launcher's local enrollment files in its data folder.
inline constexpr std::string_view kEnrollmentFile = "enrollment.enc";
inline constexpr std::string_view kDeviceConfigFile = "device.json";
inline constexpr std::string_view kShellConfigFile = "shell.json";

// A record before sign-in: the profile's endpoint and digest, "pending" tenant and user, a
// "pending-" device id, auth_state "login_required", registration_pending, user_expires_at 0.
// The error is "entropy_unavailable".
[[nodiscard]] std::expected<EnrollmentState, std::string> base_enrollment_record(
    const NativeOidcProfile& profile);

// The record of a fresh sign-in: the base record with the given user and tenant, the login
// record as email_auth (its subject as identity_subject) and the session members of the
// control plane's answer. The base record's error comes back with stage "configuration".
[[nodiscard]] std::expected<EnrollmentState, FlowError> new_enrollment_record(
    const NativeOidcProfile& profile, const Document& session_answer,
    const NativeAuthRecord& login_record, std::string_view user_id, std::string_view tenant_id);

// Copies token, expires_at, family_id, generation and family_expires_at of a session answer into
// user_token, user_expires_at, family_id, generation and family_expires_at, each only when the
// answer has it, whatever its JSON type.
void apply_user_session(EnrollmentState& record, const Document& session_answer);

// user_id is a text other than "pending" that is not blank.
[[nodiscard]] bool has_real_user_id(const EnrollmentState& record);
// registration_pending is the JSON value true.
[[nodiscard]] bool registration_pending_flag(const EnrollmentState& record);

// An integer member that fits a signed 64-bit value; 0 when missing, no number, a fraction or a
// larger number.
[[nodiscard]] std::int64_t json_i64_member(const Document& object, std::string_view key);

// Deletes "enrollment.enc", "device.json" and "shell.json" in the data folder, which it first
// makes a private folder of the user. A symbolic link in place of one of the three stops it
// with "symlink_refused:" + its path before anything is deleted; a deletion that fails stops it
// with "forget_remove_failed:" + the system error. The key store, the update cache and the logs
// stay.
[[nodiscard]] std::expected<void, std::string> forget_local_state(
    const std::filesystem::path& data_dir);

}  // namespace kesu::launcher
