// The session operations behind the session socket: each checked request runs against the
// session coordinator and a table of hooks, and gives one reply object (members in ascending
// key order). The hooks carry the launcher's shared objects (agent supervision, the renew timer,
// the updater), so the dispatcher itself keeps no state.
//
//   SessionHooks hooks = launcher_hooks(...);          // the interactive start builds them
//   Document reply = dispatch_session_request(*coordinator, hooks, request);
//
// The device and update replies have no `status`: {"device","reason"} and
// {"update","update_reason","update_text"}. Every failure of the account operations is an
// error reply (status "login_required" or "temporarily_unavailable").
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/account/enrollment_record.h"
#include "launcher/account/session_coordinator.h"
#include "launcher/ipc/session_frames.h"
#include "launcher/session/flow_error.h"
#include "launcher/updater/update_notice.h"

namespace kesu::launcher {

class Supervisor;
struct DeviceControl;

struct SessionHooks {
  // 1: the browser login; a new record from the current one (or none) and the operation name.
  std::function<std::expected<EnrollmentState, SessionError>(const std::optional<EnrollmentState>&,
                                                             std::string_view)>
      login_flow;
  // 2 and 3: change the given state in place (called under the state lock).
  std::function<std::expected<void, SessionError>(EnrollmentState&)> register_device;
  std::function<std::expected<void, SessionError>(EnrollmentState&)> revoke_device;
  // 4: a fresh record for the current login profile, or an error text.
  std::function<std::expected<EnrollmentState, std::string>()> prepare_account_switch;
  // 5 to 8: the updater.
  std::function<std::string()> check_update;
  std::function<std::string()> cancel_update;
  std::function<std::optional<UpdateNoticeRecord>()> read_update_status;
  std::function<std::optional<std::string>()> installed_version;
  // 9: always false; nothing consults it.
  std::function<bool()> update_in_progress;
  // 10 and 11: {"device","reason"}.
  std::function<Document()> device_start_reply;
  std::function<Document()> device_status_reply;
  // 12: stops the agent and waits for its end; 13: starts it as "user".
  std::function<void()> stop_device;
  std::function<void()> start_device_as_user;
  // 14: wakes the renew timer, forgetting its due time when true.
  std::function<void(bool)> notify_session_changed;
  // 15: the shared task-running flag.
  std::function<void(bool)> set_task_running;
};

// The reply to a checked request; never absent.
[[nodiscard]] Document dispatch_session_request(SessionCoordinator& coordinator,
                                                const SessionHooks& hooks,
                                                const SessionRequest& request);

// {"update","update_reason","update_text"} for a status word of hook 5 or 6.
[[nodiscard]] Document update_reply(const SessionHooks& hooks, std::string_view status);

// The device hooks' bodies (slots 10 to 13).
[[nodiscard]] Document device_start_reply(const DeviceControl& control);
[[nodiscard]] Document device_status_reply(const Supervisor& supervisor);
void stop_device_hook(Supervisor& supervisor);
void start_device_as_user_hook(const DeviceControl& control);

// Slots 9 to 15 over the launcher's shared objects; slots 1 to 8 are left for the caller.
// `renew_timer` may be null (no timer).
[[nodiscard]] SessionHooks device_and_flag_hooks(const DeviceControl& control,
                                                 std::shared_ptr<RenewTimerControl> renew_timer,
                                                 std::shared_ptr<std::atomic<bool>> task_running);

}  // namespace kesu::launcher
