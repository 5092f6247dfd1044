#include "launcher/account/session_backend.h"

#include "launcher/control/control_api.h"
#include "launcher/login/app_grant.h"
#include "launcher/login/browser_login.h"
#include "launcher/login/identity_refresh.h"

namespace kesu::launcher {
namespace {

using Kind = FlowError::Kind;

FlowError regional(std::string code, Kind kind) {
  return FlowError{std::move(code), "regional", kind, false};
}

FlowError revoke_incomplete() {
  return FlowError{"revoke_incomplete", "logout", Kind::unauthorized, false};
}

}  // namespace

std::expected<Document, FlowError> renew_app_session(const NativeOidcProfile& profile,
                                                     const EnrollmentState& record,
                                                     const NativeAuthRecord& login_record) {
  const WipedText* user_token = text_member(record, "user_token");
  if (!user_token) return std::unexpected(regional("missing_user_token", Kind::unauthorized));
  const std::int64_t generation = json_i64_member(record, "generation");
  const WipedText* nonce = text_member(record, "renew_rotation_nonce");
  auto access_token = json_text_member(login_record, "access_token");
  if (!access_token) return std::unexpected(regional(access_token.error(), Kind::failed));

  Document body = Document::object();
  body["oidc_access_token"] = WipedText(*access_token);
  body["generation"] = generation;
  if (nonce && !nonce->empty()) body["rotation_nonce"] = *nonce;
  if (auto added = add_login_id_token(profile.provider, login_record, body); !added) {
    return std::unexpected(regional(added.error(), Kind::failed));
  }
  auto answer = control_api_call(profile.endpoint.href(), "/v1/control/auth/renew",
                                 std::string_view(user_token->data(), user_token->size()), &body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto ok = check_app_grant(profile.region, *answer); !ok) {
    return std::unexpected(regional(ok.error(), Kind::unauthorized));
  }
  return std::move(*answer);
}

std::expected<void, FlowError> logout_session(const NativeOidcProfile& profile,
                                              const EnrollmentState& record) {
  bool incomplete = false;
  if (const WipedText* user_token = text_member(record, "user_token")) {
    const Document empty = Document::object();
    incomplete = !control_api_call(profile.endpoint.href(), "/v1/control/auth/logout",
                                   std::string_view(user_token->data(), user_token->size()), &empty)
                      .has_value();
  }
  // The refresh token is revoked even when the control plane could not be told.
  const bool revocation_failed = revoke_refresh_token(record, profile);
  if (incomplete || revocation_failed) return std::unexpected(revoke_incomplete());
  return {};
}

std::int64_t LauncherSessionBackend::now_secs() {
  return unix_now_secs();
}

std::expected<void, std::string> LauncherSessionBackend::persist(const EnrollmentState& record) {
  if (!record.is_object()) return std::unexpected(std::string("enrollment_not_object"));
  return write_private_json_object(enrollment_file_, record.get_ref<const DocumentObject&>(),
                                   seal_);
}

std::expected<void, FlowError> LauncherSessionBackend::probe_identity_discovery() {
  return launcher::probe_identity_discovery(profile_);
}

std::expected<NativeAuthRecord, FlowError> LauncherSessionBackend::refresh_identity_session(
    const EnrollmentState& record) {
  return launcher::refresh_identity_session(profile_, record);
}

std::expected<Document, FlowError> LauncherSessionBackend::renew_app_session(
    const EnrollmentState& record, const NativeAuthRecord& login_record) {
  return launcher::renew_app_session(profile_, record, login_record);
}

std::expected<void, FlowError> LauncherSessionBackend::logout_session(
    const EnrollmentState& record) {
  return launcher::logout_session(profile_, record);
}

bool LauncherSessionBackend::client_update_required_flag() {
  return update_required_ && update_required_->load();
}

}  // namespace kesu::launcher
