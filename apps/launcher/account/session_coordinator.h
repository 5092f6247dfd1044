// The session coordinator: the one owner of the account-and-device record while the launcher
// runs. It answers the desktop shell's session questions, renews the app session before it
// expires (on request and from the renew timer), and is the only writer of the record: every
// change is persisted sealed first and installed in memory only when that succeeded.
//
//   auto coordinator = SessionCoordinator::create(std::move(backend), stored_record);
//   Document reply = coordinator->session_step(/*renew=*/false, -1);   // {"status":"ready",...}
//   auto ready = coordinator->accept_session(std::move(new_record));   // after a browser login
//
//   auto control = std::make_shared<RenewTimerControl>();
//   std::jthread timer([&] { renew_timer_thread(coordinator, control); });
//   wake_renew_timer(*control, /*forget_due=*/true);                  // after a wake from sleep
//   stop_renew_timer(*control);
//
// A renewal marks itself on disk before it spends a one-time credential: "idp_refresh_pending"
// while the identity provider's refresh token is in use (a record still holding it forces a new
// sign-in), then "renew_pending" with "renew_rotation_nonce" until the control plane's answer is
// stored; a later step resumes such a renewal with the same nonce while the identity access
// token has more than 30 seconds left.
//
// Locks: the renewal lock (serialises renewals) is always taken before the state lock; while the
// state lock is held only the backend's clock, persist and update flag are called, except by
// the device revocation and authorization paths, which hold it across their requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/account/enrollment_record.h"
#include "launcher/account/session_backend.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

// {"account_saved","expires_at","generation","status"}: integers 0 without a state.
[[nodiscard]] Document state_reply(const EnrollmentState* state, std::string_view status);

// state_reply "ready" with, where they apply, token, device_authorization_required or device_id,
// device_registration_required and device_update_required (never written false).
[[nodiscard]] Document ready_reply(const EnrollmentState& state, SessionBackend& backend);

// "logged_out", "ready" (flag clear and an email_auth) or "login_required".
[[nodiscard]] Document current_state_reply(const EnrollmentState* state, bool login_required,
                                           SessionBackend& backend);

// The text, or none when it is absent, blank, or "pending-" followed by anything.
[[nodiscard]] std::optional<std::string> non_pending_id(std::optional<std::string_view> id);

class SessionCoordinator {
 public:
  // The record read at start (or none). The login-required flag starts set for a record with
  // idp_refresh_pending or auth_state "login_required".
  [[nodiscard]] static std::shared_ptr<SessionCoordinator> create(
      std::unique_ptr<SessionBackend> backend, std::optional<EnrollmentState> initial);

  SessionCoordinator(const SessionCoordinator&) = delete;
  SessionCoordinator& operator=(const SessionCoordinator&) = delete;

  [[nodiscard]] std::optional<EnrollmentState> snapshot_state() const;

  // The reply to "session" (renew false) and "renew" (renew true, the request's generation);
  // the timer and the device paths call it with false and -1. Failures are reply statuses.
  [[nodiscard]] Document session_step(bool renew, std::int64_t generation);

  // Installs the state a login produced, as "active"; the ready reply, or "cancelled" when
  // another login, logout or account switch installed a state meanwhile.
  [[nodiscard]] std::expected<Document, SessionError> accept_session(EnrollmentState next);

  // Installs the new state (an account switch), then ends the old state's sessions.
  [[nodiscard]] std::expected<void, SessionError> replace_state_and_logout(EnrollmentState next);

  // The local half of a logout: the state without its session members (user_token,
  // email_auth, renew_pending, renew_rotation_nonce, idp_refresh_pending), auth_state
  // "logged_out" and user_expires_at 0, persisted and installed with the login-required flag.
  // Gives the "logged_out" state reply and the state it replaced, whose sessions the caller
  // ends.
  struct LocalLogout {
    Document reply;
    std::optional<EnrollmentState> previous;
  };
  [[nodiscard]] std::expected<LocalLogout, SessionError> log_out_locally();

  [[nodiscard]] SessionBackend& backend() noexcept { return *backend_; }

  // The state under the state lock, for the device paths, which read and change it in place of
  // the coordinator's own operations. Changes go through persist_and_install.
  class Locked {
   public:
    [[nodiscard]] const EnrollmentState* state() const noexcept {
      return owner_->state_ ? &*owner_->state_ : nullptr;
    }
    [[nodiscard]] bool login_required() const noexcept { return owner_->login_required_; }
    [[nodiscard]] std::uint64_t revision() const noexcept { return owner_->revision_; }
    // Persists the state, then installs it; revision is left as it is.
    [[nodiscard]] std::expected<void, std::string> persist_and_install(EnrollmentState next);
    [[nodiscard]] Document ready_reply(const EnrollmentState& state) const {
      return launcher::ready_reply(state, *owner_->backend_);
    }

   private:
    friend class SessionCoordinator;
    explicit Locked(SessionCoordinator& owner) : owner_(&owner), lock_(owner.state_mutex_) {}
    SessionCoordinator* owner_;
    std::unique_lock<std::mutex> lock_;
  };
  [[nodiscard]] Locked lock_state() { return Locked(*this); }

  // The renew timer's due time: max(user_expires_at, 61) - 60 for a signed-in, usable session
  // with a positive expiry; none otherwise.
  [[nodiscard]] std::optional<std::int64_t> renew_due_time() const;

 private:
  SessionCoordinator(std::unique_ptr<SessionBackend> backend,
                     std::optional<EnrollmentState> initial);

  // The answer of step 3 of a session step on the current state, or none when a renewal is due.
  std::optional<Document> report(bool renew, std::int64_t generation, std::int64_t now);
  Document demote_to_login_required();
  Document renewal(bool renew, std::int64_t generation, bool probed);
  Document current_reply() { return current_state_reply(state_ptr(), login_required_, *backend_); }
  const EnrollmentState* state_ptr() const { return state_ ? &*state_ : nullptr; }

  const std::unique_ptr<SessionBackend> backend_;
  std::mutex renewal_mutex_;
  mutable std::mutex state_mutex_;
  std::optional<EnrollmentState> state_;
  std::uint64_t revision_ = 0;
  bool login_required_ = false;
};

// Shared by the renew timer thread and those who wake or stop it.
struct RenewTimerControl {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::int64_t> last_due;
  std::uint64_t change_counter = 0;
  bool stopped = false;
};

// The timer's loop: one session step (renew false, -1) when the due time has come, once per
// due time; otherwise it sleeps until the due time (at most an hour) or a wake. Returns once
// stopped. Time is the backend's clock.
void renew_timer_thread(std::shared_ptr<SessionCoordinator> coordinator,
                        std::shared_ptr<RenewTimerControl> control);

// Wakes the timer (unless stopped), forgetting the last due time when asked.
void wake_renew_timer(RenewTimerControl& control, bool forget_due);
// Sets the stopped flag and wakes the timer, which then returns.
void stop_renew_timer(RenewTimerControl& control);

}  // namespace kesu::launcher
