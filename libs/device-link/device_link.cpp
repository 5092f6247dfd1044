#include "device-link/device_link.h"

#include "base/json/writer.h"
#include "base/sha256.h"

namespace kesu::device_link {
namespace {

bool is_token_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > SecretToken::kMaxBytes) return false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

bool is_identifier_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

bool is_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

bool SessionIdentity::validate() const noexcept {
  return is_identifier(tenant_id) && is_identifier(device_id) && is_identifier(session_id) &&
         is_identifier(client_clock_id);
}

std::optional<SecretToken> SecretToken::create(base::SecretString text) {
  if (!is_token_text(text.view())) return std::nullopt;  // text wipes itself on return
  return SecretToken(std::move(text));
}

std::optional<SecretToken> SecretToken::create(std::string&& text) {
  auto secret = base::SecretString::from(text);
  // Wipe the whole allocation (or the inline buffer), not only the current length; the emptied
  // string keeps its zeroed buffer until its owner releases it.
  base::secure_wipe(text.data(), text.capacity());
  text.clear();
  return create(std::move(secret));
}

DeviceCapabilities DeviceCapabilities::macos_native() {
  return DeviceCapabilities{
      .platform = "macos",
      .architecture = "x86_64",
      .client_version = "0.4.32",
      .rgba_frames = true,
      .mechanical_input = true,
      .native_temporal_capture = true,
  };
}

std::expected<std::string, std::string> scoped_source_id(const SessionIdentity& identity,
                                                         std::string_view source_key) {
  // The compact JSON array of the five texts keeps them apart: no text can pass for another.
  base::json::Writer array;
  array.begin_array();
  for (std::string_view part :
       {std::string_view(identity.tenant_id), std::string_view(identity.device_id),
        std::string_view(identity.session_id), std::string_view(identity.client_clock_id),
        source_key})
    array.value_string(part);
  array.end_array();
  auto text = array.take();
  if (!text) return std::unexpected(std::string("source_key_not_utf8"));
  auto digest = base::sha256::hex(*text);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return "device:" + *digest;
}

std::optional<base::url::Url> validate_endpoint(std::string_view endpoint,
                                                bool allow_loopback_development) {
  auto url = base::url::Url::parse(endpoint);
  if (!url) return std::nullopt;
  // http and https become their WebSocket schemes: the same default ports, the same parsing
  // rules, so parsing the serialisation again under the new scheme is the scheme change.
  std::string_view to;
  if (url->scheme() == "http") to = "ws";
  if (url->scheme() == "https") to = "wss";
  if (!to.empty()) {
    std::string href = url->href();
    url = base::url::Url::parse(std::string(to) + href.substr(url->scheme().size()));
    if (!url) return std::nullopt;
  }
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return std::nullopt;
  }
  auto host = url->host();
  if (!host) return std::nullopt;
  if (url->scheme() == "wss") return *std::move(url);
  if (url->scheme() != "ws" || !allow_loopback_development) return std::nullopt;
  auto kind = url->host_kind();
  bool loopback = (kind == base::url::HostKind::ipv4 && host->starts_with("127.")) ||
                  (kind == base::url::HostKind::ipv6 && *host == "[::1]");
  if (!loopback) return std::nullopt;
  return *std::move(url);
}

}  // namespace kesu::device_link
