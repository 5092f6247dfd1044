#include "launcher/control/control_api.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "base/base64.h"
#include "base/secret.h"
#include "base/url/percent.h"
#include "base/url/url.h"

namespace kesu::launcher {

namespace {

constexpr std::size_t kSuccessBodyLimit = 65536;
constexpr std::size_t kRefusalBodyLimit = 4096;

FlowError regional(std::string code, FlowError::Kind kind = FlowError::Kind::failed) {
  return FlowError{std::move(code), "regional", kind, false};
}

FlowError captive_portal(unsigned status) {
  return regional("http_not_sent:captive_portal_http_" + status_text(status));
}

// A 403 answer names the release refusal when its body, read up to 4096 bytes, is a JSON
// object whose `code` or `error` is "release_not_available".
bool names_release_refusal(const HttpResponse& response) {
  if (response.body_too_large || response.body_error || response.body.size() > kRefusalBodyLimit) {
    return false;
  }
  auto parsed = parse_document(response.body.view());
  if (!parsed || !parsed->is_object()) return false;
  for (const char* key : {"code", "error"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string() &&
        it->get_ref<const WipedText&>() == "release_not_available") {
      return true;
    }
  }
  return false;
}

std::expected<Document, FlowError> map_response(const HttpResponse& response) {
  const unsigned status = response.status;
  const bool html = is_html_response(response);
  if ((status >= 300 && status <= 399) || status == 407 || status == 511) {
    return std::unexpected(captive_portal(status));
  }
  if (html && (status == 200 || status == 201 || status == 400 || status == 401 || status == 403 ||
               status == 409)) {
    return std::unexpected(captive_portal(status));
  }
  switch (status) {
    case 403:
      if (names_release_refusal(response)) return std::unexpected(release_not_available());
      return std::unexpected(regional("http_403", FlowError::Kind::unauthorized));
    case 401:
    case 409:
      return std::unexpected(regional(std::to_string(status), FlowError::Kind::unauthorized));
    case 200:
    case 201: {
      if (response.body_too_large) return std::unexpected(regional("response_too_large"));
      if (response.body_error) return std::unexpected(control_read_error(*response.body_error));
      auto parsed = parse_document(response.body.view());
      if (!parsed) return std::unexpected(control_json_error(parsed.error().message));
      if (!parsed->is_object()) return std::unexpected(control_not_object());
      return std::move(*parsed);
    }
    case 204:
      return Document::object();
    default:
      return std::unexpected(regional("http_" + status_text(status)));
  }
}

}  // namespace

HttpRequest build_control_request(std::string_view method, std::string url,
                                  std::string_view bearer_token, const Document* body) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(url);
  base::SecretString authorization = base::SecretString::from("Bearer ");
  authorization.append(bearer_token);
  request.headers.push_back({"Authorization", std::move(authorization)});
  if (body) {
    auto text = write_document(*body);
    if (text) {
      request.body = std::move(*text);
      request.headers.push_back({"Content-Type", base::SecretString::from("application/json")});
    } else {
      request.build_error = std::string(base::json::write_error_text(text.error()));
    }
  }
  request.timeout = std::chrono::seconds(15);
  request.max_body_bytes = kSuccessBodyLimit;
  return request;
}

std::expected<Document, FlowError> control_api_call(
    std::string_view endpoint, std::string_view path, std::string_view bearer_token,
    const Document* body, std::optional<std::string_view> method_override) {
  auto base = base::url::Url::parse(endpoint);
  if (!base) return std::unexpected(regional("url:" + base.error()));
  auto url = base::url::Url::parse(path, *base);
  if (!url) return std::unexpected(regional("url:" + url.error()));
  auto client = shared_http_client();
  if (!client) return std::unexpected(regional(client.error()));

  std::string_view method = "GET";
  if (method_override == "DELETE") {
    method = "DELETE";
  } else if (body) {
    method = "POST";
  }
  auto response = (*client)->send(build_control_request(method, url->href(), bearer_token, body));
  if (!response) {
    const HttpError first = std::move(response.error());
    if (!warrants_direct_retry(first)) return std::unexpected(regional("http:" + first.message));
    // Nothing reached the service: a dead proxy or a changed network. Start afresh next time,
    // and try once without any proxy now.
    reset_shared_http_client();
    auto direct = build_http_client();
    if (!direct) return std::unexpected(regional("http_not_sent:" + first.message));
    response = (*direct)->send(build_control_request(method, url->href(), bearer_token, body));
    if (!response) return std::unexpected(regional("http_not_sent:" + first.message));
  }
  return map_response(*response);
}

std::string control_path_segment(std::string_view id) {
  static constexpr auto kSegmentSet = base::url::kPathSet.plus("/%");
  std::string segment;
  base::url::append_percent_encoded(segment, id, kSegmentSet);
  return segment;
}

std::expected<std::string, std::string> new_random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    return std::unexpected(std::string("entropy_unavailable"));
  }
  std::string token = base::base64::encode_url(bytes);
  base::secure_wipe(bytes.data(), bytes.size());
  return token;
}

}  // namespace kesu::launcher
