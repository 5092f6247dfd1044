#include "launcher/login/idp_request.h"

#include <chrono>
#include <string>

#include "base/text.h"
#include "base/url/percent.h"
#include "launcher/control/shared_client.h"

namespace kesu::launcher {

namespace {

FlowError idp_error(std::string code, std::string stage,
                    FlowError::Kind kind = FlowError::Kind::failed, bool network = false) {
  return FlowError{std::move(code), std::move(stage), kind, network};
}

HttpRequest make_request(std::string_view url, const base::SecretString* form) {
  HttpRequest request;
  request.method = form ? "POST" : "GET";
  request.url = std::string(url);
  request.headers.push_back({"Accept", base::SecretString::from("application/json")});
  if (form) {
    request.headers.push_back(
        {"Content-Type", base::SecretString::from("application/x-www-form-urlencoded")});
    request.body = form->clone();
  }
  request.timeout = std::chrono::seconds(20);
  request.max_body_bytes = kIdpBodyLimit;
  return request;
}

// Appends the form encoding of text without leaving a copy of it in freed memory.
void append_form_encoded(base::SecretString& out, std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size() * 3);  // the most it can grow to: no reallocation
  base::url::append_percent_encoded(encoded, text, base::url::kFormSet, /*space_as_plus=*/true);
  out.append(encoded);
  base::secure_wipe(encoded.data(), encoded.size());
}

}  // namespace

std::expected<base::SecretString, FlowError> idp_request(std::string_view url,
                                                         const base::SecretString* form) {
  const std::string sending_stage = form ? "token" : "discovery";
  auto client = shared_http_client();
  if (!client) return std::unexpected(idp_error(client.error(), "discovery"));
  auto response = (*client)->send(make_request(url, form));
  if (!response) {
    const HttpError first = std::move(response.error());
    if (!warrants_direct_retry(first))
      return std::unexpected(idp_error("http_error:" + first.message, sending_stage));
    reset_shared_http_client();
    auto direct = build_http_client();
    if (direct) response = (*direct)->send(make_request(url, form));
    if (!direct || !response) {
      return std::unexpected(idp_error("http_error:" + first.message, sending_stage,
                                       FlowError::Kind::failed, /*network=*/true));
    }
  }

  const unsigned status = response->status;
  const bool html = is_html_response(*response);
  if ((status >= 300 && status <= 399) || status == 407 || status == 511 ||
      (html && (status == 200 || status == 400 || status == 401 || status == 403))) {
    return std::unexpected(idp_error("captive_portal_http_" + status_text(status), "token",
                                     FlowError::Kind::failed, /*network=*/true));
  }
  if (status == 400 || status == 401 || status == 403) {
    return std::unexpected(
        idp_error(std::to_string(status), "token", FlowError::Kind::unauthorized));
  }
  if (status != 200) return std::unexpected(idp_error("http_" + status_text(status), "token"));
  if (response->body_too_large) return std::unexpected(idp_error("response_too_large", "token"));
  if (response->body_error)
    return std::unexpected(idp_error("read:" + *response->body_error, "token"));
  if (!base::text::is_valid_utf8(response->body.view())) {
    return std::unexpected(idp_error("response_utf8", "token"));
  }
  return std::move(response->body);
}

base::SecretString encode_form(std::span<const FormField> fields) {
  base::SecretString form;
  for (const auto& [name, value] : fields) {
    if (!form.empty()) form.append("&");
    append_form_encoded(form, name);
    form.append("=");
    append_form_encoded(form, value);
  }
  return form;
}

base::SecretString token_request_form(const NativeOidcProfile& profile, std::string_view code,
                                      std::string_view code_verifier) {
  const std::string redirect = profile.redirect_uri.href();
  const FormField fields[] = {
      {"grant_type", "authorization_code"},
      {"client_id", profile.client_id},
      {"redirect_uri", redirect},
      {"code", code},
      {"code_verifier", code_verifier},
      {"resource", profile.resource ? std::string_view(*profile.resource) : std::string_view()},
  };
  return encode_form(std::span(fields).first(profile.resource ? 6 : 5));
}

std::expected<base::SecretString, FlowError> request_tokens(const NativeOidcProfile& profile,
                                                            std::string_view token_endpoint,
                                                            std::string_view code,
                                                            std::string_view code_verifier) {
  const base::SecretString form = token_request_form(profile, code, code_verifier);
  return idp_request(token_endpoint, &form);
}

}  // namespace kesu::launcher
