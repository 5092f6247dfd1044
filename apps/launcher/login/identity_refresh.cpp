#include "launcher/login/identity_refresh.h"

#include "launcher/login/app_grant.h"
#include "launcher/login/browser_login.h"
#include "launcher/login/idp_request.h"

namespace kesu::launcher {
namespace {

using Kind = FlowError::Kind;

// The stored login record, checked against the profile, and its refresh token.
struct StoredLogin {
  const Document* record = nullptr;
  std::string_view refresh_token;
};

std::expected<StoredLogin, FlowError> stored_login(const NativeOidcProfile& profile,
                                                   const Document& state) {
  const Document* record = find_member(state, "email_auth");
  if (!record || !record->is_object()) {
    return std::unexpected(flow_error("missing_email_auth", "session", Kind::unauthorized));
  }
  if (auto ok = check_saved_authority(profile, *record); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto refresh_token = json_text_member(*record, "refresh_token");
  if (!refresh_token) {
    return std::unexpected(flow_error(refresh_token.error(), "session", Kind::unauthorized));
  }
  return StoredLogin{record, *refresh_token};
}

bool same_text(const Document* a, const Document* b) {
  return a && b && a->is_string() && b->is_string() &&
         a->get_ref<const WipedText&>() == b->get_ref<const WipedText&>();
}

}  // namespace

std::expected<void, FlowError> probe_identity_discovery(const NativeOidcProfile& profile) {
  auto endpoints = discover_endpoints(profile);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  return {};
}

base::SecretString refresh_request_form(const NativeOidcProfile& profile,
                                        std::string_view refresh_token) {
  const FormField fields[] = {
      {"grant_type", "refresh_token"},
      {"client_id", profile.client_id},
      {"refresh_token", refresh_token},
      {"resource", profile.resource ? std::string_view(*profile.resource) : std::string_view()},
  };
  return encode_form(std::span(fields).first(profile.resource ? 4 : 3));
}

base::SecretString revocation_request_form(const NativeOidcProfile& profile,
                                           std::string_view refresh_token) {
  const FormField fields[] = {
      {"client_id", profile.client_id},
      {"token_type_hint", "refresh_token"},
      {"token", refresh_token},
  };
  return encode_form(fields);
}

std::expected<NativeAuthRecord, FlowError> refresh_identity_session(
    const NativeOidcProfile& profile, const Document& state) {
  auto stored = stored_login(profile, state);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const base::SecretString form = refresh_request_form(profile, stored->refresh_token);

  auto endpoints = discover_endpoints(profile);
  if (!endpoints) {
    FlowError error = std::move(endpoints.error());
    error.network = true;
    return std::unexpected(std::move(error));
  }
  auto body = idp_request(endpoints->token_endpoint, &form);
  if (!body) return std::unexpected(std::move(body.error()));
  auto tokens = parse_document(body->view());
  if (!tokens) {
    return std::unexpected(flow_error("json:" + tokens.error().message, "token", Kind::failed));
  }
  if (!tokens->is_object()) return std::unexpected(flow_error("not_object", "token", Kind::failed));

  auto jwks = fetch_jwks(endpoints->jwks_uri, *tokens);
  if (!jwks) return std::unexpected(std::move(jwks.error()));
  auto nonce = json_text_member(*stored->record, "nonce");
  if (!nonce) return std::unexpected(flow_error(nonce.error(), "identity", Kind::unauthorized));
  auto subject = json_text_member(*stored->record, "subject");
  if (!subject) {
    return std::unexpected(flow_error(subject.error(), "identity", Kind::unauthorized));
  }
  auto fresh = verify_id_token(*tokens, profile, *jwks, *nonce, *subject, unix_now_secs());
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (auto same = check_refreshed_identity(*stored->record, *fresh); !same) {
    return std::unexpected(std::move(same.error()));
  }
  return std::move(*fresh);
}

std::expected<void, FlowError> check_refreshed_identity(const NativeAuthRecord& stored,
                                                        const NativeAuthRecord& fresh) {
  const auto stored_auth_time = int64_of(find_member(stored, "auth_time"));
  const auto fresh_auth_time = int64_of(find_member(fresh, "auth_time"));
  if (!same_text(find_member(stored, "subject"), find_member(fresh, "subject")) ||
      !same_text(find_member(stored, "sid"), find_member(fresh, "sid")) || !stored_auth_time ||
      stored_auth_time != fresh_auth_time) {
    return std::unexpected(flow_error("refresh_identity_changed", "identity", Kind::unauthorized));
  }
  return {};
}

bool revoke_refresh_token(const Document& state, const NativeOidcProfile& profile) {
  auto stored = stored_login(profile, state);
  if (!stored) return true;
  const base::SecretString form = revocation_request_form(profile, stored->refresh_token);
  auto endpoints = discover_endpoints(profile);
  if (!endpoints) return true;
  auto answer = idp_request(endpoints->revocation_endpoint, &form);
  if (answer) return false;
  // These follow a status-200 answer: the token is revoked, whatever the body held.
  const std::string& code = answer.error().code;
  return !(code == "response_too_large" || code == "response_utf8" || code.starts_with("read:"));
}

}  // namespace kesu::launcher
