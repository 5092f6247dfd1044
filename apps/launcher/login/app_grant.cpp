#include "launcher/login/app_grant.h"

#include <array>

#include "base/text.h"
#include "launcher/control/control_api.h"

namespace kesu::launcher {
namespace {

FlowError regional(std::string code) {
  return FlowError{std::move(code), "regional", FlowError::Kind::failed, false};
}

FlowError saved(std::string code) {
  return FlowError{std::move(code), "session", FlowError::Kind::unauthorized, false};
}

bool is_text(const Document* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const WipedText&>() == text;
}

bool is_filled_text(const Document* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const WipedText&>();
  return !base::text::trim(std::string_view(text.data(), text.size())).empty();
}

}  // namespace

std::expected<void, std::string> add_login_id_token(std::string_view provider,
                                                    const NativeAuthRecord& record,
                                                    Document& body) {
  if (provider != "logto") return {};
  auto id_token = json_text_member(record, "id_token");
  if (!id_token) return std::unexpected(id_token.error());
  body["id_token"] = WipedText(*id_token);
  return {};
}

std::expected<void, std::string> check_app_grant(std::string_view region, const Document& answer) {
  if (!is_text(find_member(answer, "role"), "user") ||
      !is_text(find_member(answer, "region"), region) ||
      !is_text(find_member(answer, "context"), "app")) {
    return std::unexpected(std::string("app_grant_invalid"));
  }
  return {};
}

std::expected<Document, FlowError> exchange_app_grant(const NativeOidcProfile& profile,
                                                      const NativeAuthRecord& record) {
  auto access_token = json_text_member(record, "access_token");
  if (!access_token) return std::unexpected(regional(access_token.error()));
  Document body = Document::object();
  body["context"] = "app";
  if (auto added = add_login_id_token(profile.provider, record, body); !added) {
    return std::unexpected(regional(added.error()));
  }
  auto answer =
      control_api_call(profile.endpoint.href(), "/v1/control/auth/exchange", *access_token, &body);
  if (!answer) return std::unexpected(answer.error());
  if (!check_app_grant(profile.region, *answer)) {
    return std::unexpected(regional("app_grant_invalid"));
  }
  return std::move(*answer);
}

std::expected<void, FlowError> check_saved_authority(const NativeOidcProfile& profile,
                                                     const Document& record) {
  static constexpr std::array<std::string_view, 9> kPresent{
      "schema", "issuer",    "client_id", "profile_sha256", "subject",
      "sid",    "auth_time", "nonce",     "refresh_token"};
  for (std::string_view name : kPresent) {
    if (!find_member(record, name)) return std::unexpected(saved(std::string(name)));
  }
  const auto auth_time = int64_of(find_member(record, "auth_time"));
  if (!is_text(find_member(record, "schema"), "vaxo.native-auth.v2") ||
      !is_text(find_member(record, "issuer"), profile.issuer) ||
      !is_text(find_member(record, "client_id"), profile.client_id) ||
      !is_text(find_member(record, "profile_sha256"), profile.profile_sha256) ||
      !is_filled_text(find_member(record, "sid")) ||
      !is_filled_text(find_member(record, "subject")) ||
      !is_filled_text(find_member(record, "refresh_token")) || !auth_time || *auth_time <= 0) {
    return std::unexpected(saved("saved_authority_mismatch"));
  }
  return {};
}

}  // namespace kesu::launcher
