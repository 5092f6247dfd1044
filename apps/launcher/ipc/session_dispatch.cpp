#include "launcher/ipc/session_dispatch.h"

#include "launcher/login/browser_login.h"
#include "launcher/supervisor/supervisor.h"
#include "launcher/updater/update_text.h"

namespace kesu::launcher {
namespace {

using Result = std::expected<Document, SessionError>;

SessionError persistence_failure(std::string text) {
  return SessionError{std::move(text), "persistence", SessionError::Kind::failed};
}

SessionError configuration_failure(std::string text) {
  return SessionError{std::move(text), "configuration", SessionError::Kind::failed};
}

bool same_member(const Document& a, const Document& b, std::string_view key) {
  const Document* x = find_member(a, key);
  const Document* y = find_member(b, key);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// A login that keeps the saved account (or finds none) is installed as it is; another account
// replaces the record first.
bool same_account(const std::optional<EnrollmentState>& old, const EnrollmentState& next) {
  if (!old || !has_real_user_id(*old)) return true;
  if (!has_real_user_id(next)) return false;
  if (!same_member(*old, next, "user_id") || !same_member(*old, next, "tenant_id")) return false;
  const auto subject = find_text_member(*old, "identity_subject");
  if (subject && !subject->empty()) return find_text_member(next, "identity_subject") == subject;
  return true;
}

// The account switch's common tail: stop the agent, revoke the old registration, install the
// fresh record R, then the new session.
Result switch_to(SessionCoordinator& coordinator, const SessionHooks& hooks, EnrollmentState fresh,
                 EnrollmentState next) {
  hooks.stop_device();
  (void)revoke_current_device(coordinator, hooks.revoke_device);
  if (auto replaced = coordinator.replace_state_and_logout(std::move(fresh)); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  return coordinator.accept_session(std::move(next));
}

Result login_path(SessionCoordinator& coordinator, const SessionHooks& hooks,
                  std::string_view operation) {
  cancel_native_login();
  const std::optional<EnrollmentState> old = coordinator.snapshot_state();
  auto next = hooks.login_flow(old, operation);
  if (!next) return std::unexpected(std::move(next.error()));
  if (same_account(old, *next)) return coordinator.accept_session(std::move(*next));
  auto fresh = hooks.prepare_account_switch();
  if (!fresh) return std::unexpected(configuration_failure(std::move(fresh.error())));
  return switch_to(coordinator, hooks, std::move(*fresh), std::move(*next));
}

Result switch_path(SessionCoordinator& coordinator, const SessionHooks& hooks) {
  cancel_native_login();
  auto fresh = hooks.prepare_account_switch();
  if (!fresh) return std::unexpected(configuration_failure(std::move(fresh.error())));
  auto next = hooks.login_flow(*fresh, "login");
  if (!next) return std::unexpected(std::move(next.error()));
  return switch_to(coordinator, hooks, std::move(*fresh), std::move(*next));
}

Result authorize_path(SessionCoordinator& coordinator, const SessionHooks& hooks) {
  Document step = coordinator.session_step(false, -1);
  auto locked = coordinator.lock_state();
  const EnrollmentState* state = locked.state();
  if (find_text_member(step, "status") != "ready" || state == nullptr ||
      !registration_pending_flag(*state)) {
    return step;
  }
  EnrollmentState copy = *state;
  if (auto registered = hooks.register_device(copy); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  if (auto stored = locked.persist_and_install(copy); !stored) {
    return std::unexpected(persistence_failure(std::move(stored.error())));
  }
  return locked.ready_reply(copy);
}

// The reply of the five account operations that end in a session: an error reply, or the
// reply after the renew timer is told and, for a ready reply naming a device, the agent started.
Document result_path(const SessionHooks& hooks, Result result, bool forget_due) {
  if (!result) return error_reply(result.error());
  hooks.notify_session_changed(forget_due);
  if (find_text_member(*result, "status") == "ready" && find_member(*result, "device_id")) {
    hooks.start_device_as_user();
  }
  return std::move(*result);
}

Document logout_path(SessionCoordinator& coordinator, const SessionHooks& hooks) {
  cancel_native_login();
  auto local = coordinator.log_out_locally();
  if (!local) return error_reply(local.error());
  bool revocation_pending = false;
  if (local->previous) {
    revocation_pending = !coordinator.backend().logout_session(*local->previous).has_value();
  }
  local->reply["remote_revocation_pending"] = revocation_pending;
  hooks.stop_device();
  hooks.notify_session_changed(true);
  return std::move(local->reply);
}

Document revoke_path(SessionCoordinator& coordinator, const SessionHooks& hooks) {
  bool pending = false;
  {
    auto locked = coordinator.lock_state();
    pending = locked.state() != nullptr && registration_pending_flag(*locked.state());
  }
  if (pending) {
    Document reply = coordinator.session_step(false, -1);
    hooks.stop_device();
    hooks.notify_session_changed(true);
    return reply;
  }
  Document step = coordinator.session_step(false, -1);
  if (find_text_member(step, "status") != "ready") {
    return error_reply(
        SessionError{"session_not_ready", "device", SessionError::Kind::unauthorized});
  }
  Document reply;
  {
    auto locked = coordinator.lock_state();
    if (locked.state() == nullptr) {
      return error_reply(
          SessionError{"session_not_ready", "device", SessionError::Kind::unauthorized});
    }
    EnrollmentState copy = *locked.state();
    if (auto revoked = hooks.revoke_device(copy); !revoked) return error_reply(revoked.error());
    if (auto stored = locked.persist_and_install(copy); !stored) {
      return error_reply(persistence_failure(std::move(stored.error())));
    }
    reply = locked.ready_reply(copy);
  }
  hooks.stop_device();
  hooks.notify_session_changed(true);
  return reply;
}

Document device_reply(std::string_view device, std::optional<std::string_view> reason) {
  Document reply = Document::object();
  reply["device"] = std::string(device);
  reply["reason"] = reason ? Document(std::string(*reason)) : nullptr;
  return reply;
}

}  // namespace

Document update_reply(const SessionHooks& hooks, std::string_view status) {
  const std::string word = is_known_update_status(status) ? std::string(status) : "failed";
  const std::optional<std::string> installed = hooks.installed_version();
  const std::optional<UpdateNoticeRecord> notice = hooks.read_update_status();
  bool counts = false;
  if (notice) {
    const auto offered = notice->version ? parse_version_triple(*notice->version) : std::nullopt;
    const auto current = installed ? parse_version_triple(*installed) : std::nullopt;
    counts = !notice->version || !offered || !current || *offered > *current;
  }
  std::optional<std::string> reason;
  std::string text;
  if (counts && notice->status == word) {
    if (notice->reason) {
      reason = notice->reason;
    } else if (word == "failed") {
      reason = "update_operation_unconfirmed";
    }
    text = !notice->update_text.empty()
               ? notice->update_text
               : compose_update_text(word, installed, notice->version, reason);
  } else {
    if (word == "failed") reason = "update_operation_unconfirmed";
    text = compose_update_text(word, installed, std::nullopt, reason);
  }
  Document reply = Document::object();
  reply["update"] = word;
  reply["update_reason"] = reason ? Document(*reason) : nullptr;
  reply["update_text"] = text;
  return reply;
}

Document dispatch_session_request(SessionCoordinator& coordinator, const SessionHooks& hooks,
                                  const SessionRequest& request) {
  const std::string_view operation = request.operation;
  if (operation == "session" || operation == "renew") {
    Document reply = coordinator.session_step(operation == "renew", request.generation);
    hooks.notify_session_changed(false);
    return reply;
  }
  if (operation == "login" || operation == "register" || operation == "enroll") {
    return result_path(hooks, login_path(coordinator, hooks, operation), true);
  }
  if (operation == "switch_account") {
    return result_path(hooks, switch_path(coordinator, hooks), true);
  }
  if (operation == "authorize_device") {
    return result_path(hooks, authorize_path(coordinator, hooks), false);
  }
  if (operation == "logout") return logout_path(coordinator, hooks);
  if (operation == "revoke_device") return revoke_path(coordinator, hooks);
  if (operation == "cancel_login") {
    cancel_native_login();
    Document reply = Document::object();
    reply["status"] = "temporarily_unavailable";
    return reply;
  }
  if (operation == "check_update") return update_reply(hooks, hooks.check_update());
  if (operation == "cancel_update") return update_reply(hooks, hooks.cancel_update());
  if (operation == "start_device") return hooks.device_start_reply();
  if (operation == "device_status") return hooks.device_status_reply();
  if (operation == "task_running_state") {
    if (request.task_running) hooks.set_task_running(*request.task_running);
    Document reply = Document::object();
    reply["status"] = "ready";
    return reply;
  }
  return error_reply(SessionError{"unknown_operation", "login", SessionError::Kind::failed});
}

Document device_start_reply(const DeviceControl& control) {
  if (control.supervisor->agent_view().state == ChildState::running) {
    return device_reply("already_running", std::nullopt);
  }
  auto started = start_device_agent(control, "user");
  if (started) return device_reply("started", std::nullopt);
  if (started.error() == "login_required" || started.error() == "device_authorization_required") {
    return device_reply("unavailable", started.error());
  }
  return device_reply("unavailable", "device_start_failed");
}

Document device_status_reply(const Supervisor& supervisor) {
  const auto view = supervisor.agent_view();
  if (view.state == ChildState::running) return device_reply("running", std::nullopt);
  std::optional<std::string_view> reason;
  if (view.last_outcome && view.last_outcome->reason) reason = *view.last_outcome->reason;
  return device_reply("stopped", reason);
}

void stop_device_hook(Supervisor& supervisor) {
  (void)stop_device_agent(supervisor, /*strict=*/false);
}

void start_device_as_user_hook(const DeviceControl& control) {
  (void)start_device_agent(control, "user");
}

SessionHooks device_and_flag_hooks(const DeviceControl& control,
                                   std::shared_ptr<RenewTimerControl> renew_timer,
                                   std::shared_ptr<std::atomic<bool>> task_running) {
  SessionHooks hooks;
  hooks.update_in_progress = [] { return false; };
  hooks.device_start_reply = [control] { return device_start_reply(control); };
  hooks.device_status_reply = [supervisor = control.supervisor] {
    return device_status_reply(*supervisor);
  };
  hooks.stop_device = [supervisor = control.supervisor] { stop_device_hook(*supervisor); };
  hooks.start_device_as_user = [control] { start_device_as_user_hook(control); };
  hooks.notify_session_changed = [renew_timer = std::move(renew_timer)](bool forget_due) {
    if (renew_timer) wake_renew_timer(*renew_timer, forget_due);
  };
  hooks.set_task_running = [task_running = std::move(task_running)](bool running) {
    task_running->store(running);
  };
  return hooks;
}

}  // namespace kesu::launcher
