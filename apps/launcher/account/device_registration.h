// Registration of this machine as a device of the signed-in account: POST /v1/control/devices
// with the app session token, the machine's label, the fingerprint of its hardware UUID and,
// after a revocation, the id of the device it replaces; the answer's device grant becomes the
// record's device_id, device_token and device_expires_at.
//
//   if (auto ok = register_device(profile, record, label); !ok) return ok;   // record unchanged
//   persist(record);                                                       // the caller's task
//
// The fingerprint is SHA-256 over the build's 16-byte prefix and the lower-cased IOPlatformUUID
// of the registry tool's output (platform/machine_identity.h), as 64 lower-case hexadecimal
// digits; without a usable UUID the registration goes without it.
//
// The granted device id becomes the device agent's profile folder and a segment of later
// control-plane paths, so besides being a non-blank text it must be 1 to 128 identifier
// characters (letters, digits, "-", ".", "/", ":", "_") and not only dots.
//
// Errors (stage "registration", kind failed unless the control call's): "invalid_state",
// "missing_user_token", "missing_device_grant", "invalid_device_grant", "missing_device_token",
// and the control call's codes with their kinds.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/account/enrollment_record.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

// The IOPlatformUUID of the registry tool's output, lower-cased: the first line holding
// "IOPlatformUUID" whose text between its first and second "=" (or the line's end) is not empty
// once white space and double quotes are stripped from its ends. None when such a line has no
// "=" at all, or no line gives a value. The output is read as UTF-8, ill-formed bytes replaced.
[[nodiscard]] std::optional<std::string> platform_uuid_of(std::string_view ioreg_output);

// The fingerprint of a platform UUID: SHA-256 of prefix + uuid as 64 lower-case hexadecimal
// digits; none when no digest can be computed.
[[nodiscard]] std::optional<std::string> machine_fingerprint_of(std::string_view prefix,
                                                                std::string_view uuid);

// This machine's fingerprint from the platform's registry tool and the build's prefix; none when
// the tool fails or names no UUID.
[[nodiscard]] std::optional<std::string> machine_fingerprint();

// Whether the device agent can take the id: 1 to 128 identifier characters, not only dots.
[[nodiscard]] bool is_acceptable_device_id(std::string_view device_id);

// Registers this machine and stores the grant in the record; the record is changed only on
// success.
[[nodiscard]] std::expected<void, FlowError> register_device(const NativeOidcProfile& profile,
                                                             EnrollmentState& record,
                                                             std::string_view label);

}  // namespace kesu::launcher
