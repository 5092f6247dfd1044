#include "launcher/account/login_flow.h"

#include "base/text.h"
#include "launcher/account/device_registration.h"
#include "launcher/account/device_start.h"
#include "launcher/control/control_api.h"
#include "launcher/login/app_grant.h"
#include "launcher/login/browser_login.h"

namespace kesu::launcher {
namespace {

enum class Mode { login, register_account, enroll };

struct Account {
  Document email_auth;
  WipedText id;
  WipedText tenant;
};

bool text_equals(const Document& object, std::string_view key, std::string_view expected) {
  return find_text_member(object, key) == expected;
}

bool non_blank(std::optional<std::string_view> text) {
  return text && !base::text::trim(*text).empty();
}

// The account check: takes email_auth out of the login result and asks the control plane,
// with the result's app token, whose account it is.
std::expected<Account, SessionError> check_account(const NativeOidcProfile& profile,
                                                   Document& login) {
  Account account;
  if (auto it = login.find("email_auth"); it != login.end()) {
    account.email_auth = std::move(*it);
    login.erase(it);
  }
  if (!account.email_auth.is_object()) return std::unexpected(missing_email_auth());
  const auto token = find_text_member(login, "token");
  if (!token) return std::unexpected(missing_token());
  auto me = control_api_call(profile.endpoint.href(), "/v1/control/me", *token);
  if (!me) return std::unexpected(std::move(me.error()));
  const auto id = find_text_member(*me, "id");
  const auto tenant = find_text_member(*me, "tenant_id");
  if (!non_blank(id) || !non_blank(tenant) || !text_equals(*me, "role", "user")) {
    return std::unexpected(invalid_me_response());
  }
  account.id = WipedText(*id);
  account.tenant = WipedText(*tenant);
  return account;
}

// The identity provider's subject of the sign-in: the result's own, else its login record's
// (where the browser sign-in keeps it).
const Document* login_subject(const Document& login, const Account& account) {
  if (const Document* subject = find_member(login, "subject")) return subject;
  return find_member(account.email_auth, "subject");
}

// The old record belongs to the account that signed in: the same user and tenant, and no
// other identity subject.
bool same_account(const EnrollmentState& old, const Document& login, const Account& account) {
  const std::string_view id(account.id.data(), account.id.size());
  const std::string_view tenant(account.tenant.data(), account.tenant.size());
  if (!text_equals(old, "user_id", id) || !text_equals(old, "tenant_id", tenant)) return false;
  const Document* old_subject = find_member(old, "identity_subject");
  if (!old_subject) return true;
  const Document* new_subject = login_subject(login, account);
  return old_subject->is_string() && new_subject && *old_subject == *new_subject;
}

}  // namespace

std::expected<EnrollmentState, SessionError> login_flow(const NativeOidcProfile& profile,
                                                        const std::optional<EnrollmentState>& old,
                                                        std::string_view operation) {
  const std::string label = device_label();
  Mode mode;
  if (operation == "login") {
    mode = Mode::login;
  } else if (operation == "register") {
    mode = Mode::register_account;
  } else if (operation == "enroll") {
    mode = Mode::enroll;
  } else {
    return std::unexpected(SessionError{"invalid_mode", "login", SessionError::Kind::failed});
  }
  const bool pending = old && registration_pending_flag(*old);
  if (pending) {
    if (!text_equals(*old, "profile_sha256", profile.profile_sha256) ||
        !text_equals(*old, "endpoint", profile.endpoint.href())) {
      return std::unexpected(
          SessionError{"profile_mismatch", "configuration", SessionError::Kind::failed});
    }
  } else if (mode == Mode::enroll) {
    return std::unexpected(
        SessionError{"enroll_already_registered", "login", SessionError::Kind::failed});
  }

  auto login = run_native_login(profile, mode == Mode::register_account);
  if (!login) return std::unexpected(std::move(login.error()));
  if (!login->is_object()) return std::unexpected(missing_email_auth());
  auto account = check_account(profile, *login);
  if (!account) return std::unexpected(std::move(account.error()));
  const std::string_view id(account->id.data(), account->id.size());
  const std::string_view tenant(account->tenant.data(), account->tenant.size());

  const bool same = old && same_account(*old, *login, *account);
  EnrollmentState next;
  if (same && (!pending || has_real_user_id(*old))) {
    next = *old;
    if (pending) {
      next["tenant_id"] = account->tenant;
      next["user_id"] = account->id;
      if (const Document* subject = login_subject(*login, *account)) {
        next["identity_subject"] = *subject;
      }
      next["email_auth"] = account->email_auth;
      next["email_login"] = true;
      next["development"] = false;
      apply_user_session(next, *login);
      next["registration_pending"] = true;
    } else {
      apply_user_session(next, *login);
      next["email_auth"] = account->email_auth;
    }
  } else {
    auto fresh = new_enrollment_record(profile, *login, account->email_auth, id, tenant);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    next = std::move(*fresh);
  }
  if (mode == Mode::enroll) {  // only a pending record gets here
    if (auto ok = register_device(profile, next, label); !ok) return std::unexpected(ok.error());
  }
  return next;
}

bool saved_login_matches(const EnrollmentState& state, const NativeOidcProfile& profile,
                         const Document& email_auth) {
  return text_equals(state, "endpoint", profile.endpoint.href()) &&
         check_saved_authority(profile, email_auth).has_value();
}

}  // namespace kesu::launcher
