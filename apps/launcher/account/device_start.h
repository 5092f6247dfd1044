// Preparing and starting the device agent, and the device registration's own changes: the
// checks of the enrollment record before a start, the rotation of a device credential that
// expires within three days (marked on disk before the request, so that a crash mid-rotation is
// seen later), "device.json" rewritten and the agent spawned with its token; the revocation of
// this device's registration; the registration hook; the device label.
//
//   DeviceStartContext context{data_dir, agent_exe, profile, codec, coordinator};
//   auto started = start_device_flow(context, "user");
//   if (!started) return started.error();        // "login_required",
//   "device_authorization_required", ... supervise(started->device_id, std::move(started->agent));
//
//   auto reply = revoke_current_device(*coordinator, [&](EnrollmentState& s) {
//     return revoke_device_hook(profile, s);
//   });
//
// Device ids reach control-plane paths as one escaped segment ("/v1/control/devices/" + id +
// "/rotate"); the rotation request carries the current device token and the rotation nonce.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/account/enrollment_record.h"
#include "launcher/account/enrollment_seal.h"
#include "launcher/account/session_coordinator.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"
#include "launcher/supervisor/agent_process.h"

namespace kesu::launcher {

// What a device start needs; agent supervision starts and restarts the agent through it.
struct DeviceStartContext {
  std::filesystem::path data_dir;  // holds "enrollment.enc" and "device.json"
  std::filesystem::path agent;     // the agent's executable
  // The login profile; its endpoint is the control plane. None: no credential rotation.
  std::optional<NativeOidcProfile> profile;
  EnrollmentCodec codec;
  // The running coordinator; none: the record is read from disk and never rotated.
  std::shared_ptr<SessionCoordinator> coordinator;
};

struct StartedDevice {
  std::string device_id;
  AgentProcess agent;
};

// The checks, the rotation when due, "device.json" and the agent's start with kind "automatic"
// or "user". Errors are texts: the record reader's, "device_authorization_required",
// "missing_endpoint", the endpoint check's, "missing_tenant_id", "missing_device_id",
// "login_required", "missing_device_token", the file writer's, the spawn's.
[[nodiscard]] std::expected<StartedDevice, std::string> start_device_flow(
    const DeviceStartContext& context, std::string_view start_kind);

// Whether the agent may start with the stored credential, rotating it first when it expires
// within 259200 seconds and the app session allows.
[[nodiscard]] bool ensure_device_credential(SessionCoordinator& coordinator,
                                            const NativeOidcProfile& profile);

// POST /v1/control/devices/ID/rotate with the user token as bearer; the answer or the error's
// code ("missing_device_id", "missing_user_token", "missing_device_token", the control call's).
[[nodiscard]] std::expected<Document, std::string> rotate_device_credential(
    const NativeOidcProfile& profile, const EnrollmentState& state);

// DELETE /v1/control/devices/ID, then a fresh "pending-" id with registration_pending; changes
// only the given state. Errors have stage "device".
[[nodiscard]] std::expected<void, SessionError> revoke_device_hook(const NativeOidcProfile& profile,
                                                                   EnrollmentState& state);

// The device registration with this machine's label.
[[nodiscard]] std::expected<void, SessionError> register_device_hook(
    const NativeOidcProfile& profile, EnrollmentState& state);

using DeviceHook = std::function<std::expected<void, SessionError>(EnrollmentState&)>;

// Revokes the registration through `revoke` (run under the state lock) when the session is
// ready; a pending record answers its session step unchanged.
[[nodiscard]] std::expected<Document, SessionError> revoke_current_device(
    SessionCoordinator& coordinator, const DeviceHook& revoke);

// The host name, trimmed; "Mac" when it cannot be read, is not UTF-8 or is blank.
[[nodiscard]] std::string device_label();
// The same rule on a host name's bytes up to the first NUL (none: unreadable).
[[nodiscard]] std::string device_label_of(std::optional<std::string_view> host_name);

}  // namespace kesu::launcher
