#include "launcher/account/session_coordinator.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "launcher/control/control_api.h"

namespace kesu::launcher {
namespace {

// A session with more than this much left needs no renewal.
constexpr std::int64_t kRenewWindow = 60;
// A pending renewal resumes while the identity access token has more than this much left.
constexpr std::int64_t kAccessMargin = 30;
constexpr std::int64_t kTimerMaxWait = 3600;

bool is_true(const Document& object, std::string_view key) {
  const Document* value = find_member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

bool text_is(const Document& object, std::string_view key, std::string_view expected) {
  return find_member(object, key) && find_text_member(object, key) == expected;
}

// renew_pending with an identity access token valid for more than 30 seconds: the renewal can
// go on with the stored login record and nonce, without a probe or a refresh.
bool resumable(const EnrollmentState& state, std::int64_t now) {
  const Document* auth = find_member(state, "email_auth");
  return is_true(state, "renew_pending") && auth && auth->is_object() &&
         now + kAccessMargin < json_i64_member(*auth, "access_expires_at");
}

SessionError persistence_error(std::string text) {
  return SessionError{std::move(text), "persistence", SessionError::Kind::failed, false};
}

}  // namespace

Document state_reply(const EnrollmentState* state, std::string_view status) {
  Document reply = Document::object();
  reply["status"] = WipedText(status);
  reply["generation"] = state ? json_i64_member(*state, "generation") : 0;
  reply["expires_at"] = state ? json_i64_member(*state, "user_expires_at") : 0;
  reply["account_saved"] = state != nullptr && has_real_user_id(*state);
  return reply;
}

Document ready_reply(const EnrollmentState& state, SessionBackend& backend) {
  Document reply = state_reply(&state, "ready");
  if (const Document* token = find_member(state, "user_token")) reply["token"] = *token;
  if (registration_pending_flag(state)) {
    reply["device_authorization_required"] = true;
  } else if (const Document* device_id = find_member(state, "device_id")) {
    reply["device_id"] = *device_id;
  }
  if (has_member(state, "device_expires_at") &&
      (backend.now_secs() >= json_i64_member(state, "device_expires_at") ||
       has_member(state, "device_rotation_pending"))) {
    reply["device_registration_required"] = true;
  }
  if (backend.client_update_required_flag()) reply["device_update_required"] = true;
  return reply;
}

Document current_state_reply(const EnrollmentState* state, bool login_required,
                             SessionBackend& backend) {
  if (!state) return state_reply(nullptr, "login_required");
  if (text_is(*state, "auth_state", "logged_out")) return state_reply(state, "logged_out");
  if (!login_required && has_member(*state, "email_auth")) return ready_reply(*state, backend);
  return state_reply(state, "login_required");
}

std::optional<std::string> non_pending_id(std::optional<std::string_view> id) {
  if (!id || base::text::trim(*id).empty()) return std::nullopt;
  if (id->size() >= 8 && id->starts_with("pending-")) return std::nullopt;
  return std::string(*id);
}

std::shared_ptr<SessionCoordinator> SessionCoordinator::create(
    std::unique_ptr<SessionBackend> backend, std::optional<EnrollmentState> initial) {
  return std::shared_ptr<SessionCoordinator>(
      new SessionCoordinator(std::move(backend), std::move(initial)));
}

SessionCoordinator::SessionCoordinator(std::unique_ptr<SessionBackend> backend,
                                       std::optional<EnrollmentState> initial)
    : backend_(std::move(backend)), state_(std::move(initial)) {
  login_required_ = state_ && (has_member(*state_, "idp_refresh_pending") ||
                               text_is(*state_, "auth_state", "login_required"));
}

std::optional<EnrollmentState> SessionCoordinator::snapshot_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::expected<void, std::string> SessionCoordinator::Locked::persist_and_install(
    EnrollmentState next) {
  if (auto ok = owner_->backend_->persist(next); !ok) return ok;
  owner_->state_ = std::move(next);
  return {};
}

std::optional<Document> SessionCoordinator::report(bool renew, std::int64_t generation,
                                                   std::int64_t now) {
  if (!state_) return state_reply(nullptr, "login_required");
  if (text_is(*state_, "auth_state", "logged_out")) return state_reply(&*state_, "logged_out");
  if (login_required_ || !has_member(*state_, "email_auth")) {
    return state_reply(&*state_, "login_required");
  }
  const bool still_valid = now + kRenewWindow < json_i64_member(*state_, "user_expires_at");
  const bool renewal_asked = renew && json_i64_member(*state_, "generation") == generation;
  if (still_valid && !renewal_asked) return ready_reply(*state_, *backend_);
  return std::nullopt;
}

Document SessionCoordinator::session_step(bool renew, std::int64_t generation) {
  bool probe = false;
  {
    std::lock_guard lock(state_mutex_);
    const std::int64_t now = backend_->now_secs();
    if (!report(renew, generation, now)) probe = !resumable(*state_, now);
  }
  if (probe) {
    if (auto ok = backend_->probe_identity_discovery(); !ok) {
      std::lock_guard lock(state_mutex_);
      return state_reply(state_ptr(), "temporarily_unavailable");
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    if (auto answer = report(renew, generation, backend_->now_secs())) return std::move(*answer);
  }
  return renewal(renew, generation, probe);
}

Document SessionCoordinator::renewal(bool renew, std::int64_t generation, bool probed) {
  std::lock_guard renewing(renewal_mutex_);
  std::unique_lock lock(state_mutex_);
  if (auto answer = report(renew, generation, backend_->now_secs())) return std::move(*answer);

  const std::uint64_t revision = revision_;
  EnrollmentState sent;
  NativeAuthRecord login_record;
  if (resumable(*state_, backend_->now_secs())) {
    sent = *state_;
    login_record = sent["email_auth"];
    lock.unlock();
  } else {
    lock.unlock();
    if (!probed) {
      if (auto ok = backend_->probe_identity_discovery(); !ok) {
        lock.lock();
        return state_reply(state_ptr(), "temporarily_unavailable");
      }
    }
    lock.lock();
    if (revision_ != revision) return current_reply();
    EnrollmentState marked = *state_;
    marked["idp_refresh_pending"] = true;
    if (auto ok = backend_->persist(marked); !ok) {
      login_required_ = true;
      return state_reply(state_ptr(), "login_required");
    }
    state_ = marked;
    lock.unlock();
    auto fresh = backend_->refresh_identity_session(marked);

    lock.lock();
    if (revision_ != revision) return current_reply();
    if (!fresh) {
      if (!fresh.error().network) return demote_to_login_required();
      EnrollmentState cleared = *state_;
      cleared.erase("idp_refresh_pending");
      if (auto ok = backend_->persist(cleared); !ok) return demote_to_login_required();
      state_ = std::move(cleared);
      return state_reply(&*state_, "temporarily_unavailable");
    }
    EnrollmentState next = *state_;
    next["email_auth"] = *fresh;
    next["renew_pending"] = true;
    if (auto nonce = new_random_token()) {
      next["renew_rotation_nonce"] = WipedText(*nonce);
      base::secure_wipe(nonce->data(), nonce->size());
    } else {
      next.erase("renew_rotation_nonce");
    }
    next.erase("idp_refresh_pending");
    if (auto ok = backend_->persist(next); !ok) return demote_to_login_required();
    state_ = next;
    sent = std::move(next);
    login_record = std::move(*fresh);
    lock.unlock();
  }

  auto answer = backend_->renew_app_session(sent, login_record);
  lock.lock();
  if (revision_ != revision) return current_reply();
  if (!answer) {
    switch (answer.error().kind) {
      case SessionError::Kind::not_enabled:
        return error_reply(answer.error());
      case SessionError::Kind::unauthorized:
        return demote_to_login_required();
      default:
        return state_reply(state_ptr(), "temporarily_unavailable");
    }
  }

  std::int64_t next_generation = 0;
  const bool generation_ok =
      !__builtin_add_overflow(json_i64_member(sent, "generation"), 1, &next_generation) &&
      int64_of(find_member(*answer, "generation")) == next_generation;
  const Document* family = find_member(*answer, "family_id");
  const Document* sent_family = find_member(sent, "family_id");
  const bool family_ok = family && sent_family ? *family == *sent_family : !family && !sent_family;
  const auto expires_at = int64_of(find_member(*answer, "expires_at"));
  if (!text_is(*answer, "context", "app") || !text_is(*answer, "role", "user") || !family_ok ||
      !generation_ok || !expires_at || *expires_at <= backend_->now_secs()) {
    return demote_to_login_required();
  }
  EnrollmentState renewed = *state_;
  apply_user_session(renewed, *answer);
  renewed.erase("renew_pending");
  renewed.erase("renew_rotation_nonce");
  if (auto ok = backend_->persist(renewed); !ok) {
    return state_reply(state_ptr(), "temporarily_unavailable");
  }
  state_ = std::move(renewed);
  return ready_reply(*state_, *backend_);
}

Document SessionCoordinator::demote_to_login_required() {
  login_required_ = true;
  EnrollmentState demoted = *state_;
  demoted.erase("user_token");
  demoted["user_expires_at"] = 0;
  demoted["auth_state"] = "login_required";
  if (auto ok = backend_->persist(demoted); !ok) return state_reply(&*state_, "login_required");
  state_ = std::move(demoted);
  return state_reply(&*state_, "login_required");
}

std::expected<Document, SessionError> SessionCoordinator::accept_session(EnrollmentState next) {
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(state_mutex_);
    revision = revision_;
  }
  next["auth_state"] = "active";
  for (const char* member : {"renew_pending", "renew_rotation_nonce", "idp_refresh_pending"}) {
    next.erase(member);
  }
  std::lock_guard lock(state_mutex_);
  if (revision_ != revision) {
    return std::unexpected(SessionError{"cancelled", "login", SessionError::Kind::cancelled});
  }
  if (auto ok = backend_->persist(next); !ok) {
    return std::unexpected(persistence_error(std::move(ok.error())));
  }
  state_ = std::move(next);
  login_required_ = false;
  ++revision_;
  return ready_reply(*state_, *backend_);
}

std::expected<void, SessionError> SessionCoordinator::replace_state_and_logout(
    EnrollmentState next) {
  std::optional<EnrollmentState> old;
  {
    std::lock_guard lock(state_mutex_);
    if (auto ok = backend_->persist(next); !ok) {
      return std::unexpected(persistence_error(std::move(ok.error())));
    }
    old = std::exchange(state_, std::move(next));
    login_required_ = true;
    ++revision_;
  }
  // The new state is in place whatever the old sessions' end gives.
  if (old && has_member(*old, "email_auth")) (void)backend_->logout_session(*old);
  return {};
}

std::expected<SessionCoordinator::LocalLogout, SessionError> SessionCoordinator::log_out_locally() {
  std::lock_guard lock(state_mutex_);
  std::optional<EnrollmentState> next;
  if (state_) {
    next = *state_;
    for (const char* member : {"user_token", "email_auth", "renew_pending", "renew_rotation_nonce",
                               "idp_refresh_pending"}) {
      next->erase(member);
    }
    (*next)["auth_state"] = "logged_out";
    (*next)["user_expires_at"] = 0;
    if (auto ok = backend_->persist(*next); !ok) {
      return std::unexpected(persistence_error(std::move(ok.error())));
    }
  }
  std::optional<EnrollmentState> previous = std::exchange(state_, std::move(next));
  login_required_ = true;
  ++revision_;
  return LocalLogout{state_reply(state_ptr(), "logged_out"), std::move(previous)};
}

std::optional<std::int64_t> SessionCoordinator::renew_due_time() const {
  std::lock_guard lock(state_mutex_);
  if (login_required_ || !state_ || !has_member(*state_, "email_auth") ||
      text_is(*state_, "auth_state", "logged_out")) {
    return std::nullopt;
  }
  const auto expires_at = int64_of(find_member(*state_, "user_expires_at"));
  if (!expires_at || *expires_at <= 0) return std::nullopt;
  return std::max<std::int64_t>(*expires_at, kRenewWindow + 1) - kRenewWindow;
}

void renew_timer_thread(std::shared_ptr<SessionCoordinator> coordinator,
                        std::shared_ptr<RenewTimerControl> control) {
  std::unique_lock lock(control->mutex);
  for (;;) {
    if (control->stopped) return;
    const std::uint64_t counter = control->change_counter;
    // The state lock is never taken while the control lock is held.
    lock.unlock();
    const std::optional<std::int64_t> due = coordinator->renew_due_time();
    lock.lock();
    if (control->stopped) return;
    if (counter != control->change_counter) continue;
    if (!due || control->last_due == due) {
      control->changed.wait(lock);
      continue;
    }
    const std::int64_t remaining = *due - coordinator->backend().now_secs();
    if (remaining < 1) {
      control->last_due = due;
      lock.unlock();
      (void)coordinator->session_step(false, -1);
      lock.lock();
      continue;
    }
    control->changed.wait_for(
        lock, std::chrono::seconds(std::min<std::int64_t>(remaining, kTimerMaxWait)));
  }
}

void wake_renew_timer(RenewTimerControl& control, bool forget_due) {
  std::lock_guard lock(control.mutex);
  if (control.stopped) return;
  if (forget_due) control.last_due.reset();
  ++control.change_counter;
  control.changed.notify_all();
}

void stop_renew_timer(RenewTimerControl& control) {
  std::lock_guard lock(control.mutex);
  control.stopped = true;
  control.changed.notify_all();
}

}  // namespace kesu::launcher
