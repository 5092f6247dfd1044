#include "launcher/login/profile.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/text.h"
#include "launcher/anchors.h"
#include "launcher/files/private_files.h"

namespace kesu::launcher {

namespace {

using base::url::Url;

constexpr std::string_view kSchemaV1 = "vaxo.native-oidc.v1";
constexpr std::string_view kSchemaV2 = "vaxo.native-oidc.v2";
constexpr std::string_view kDiscoverySuffix = "/.well-known/openid-configuration";

FlowError configuration_error(std::string code) {
  return FlowError{std::move(code), "configuration", FlowError::Kind::failed, false};
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool is_client_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_loopback_redirect(const Url& url) {
  return url.scheme() == "http" && url.host() == "127.0.0.1" && url.port() && *url.port() >= 1024 &&
         url.username().empty() && url.password().empty() && url.path() == "/vaxo-login/" &&
         !url.query() && !url.fragment();
}

std::optional<std::uint16_t> effective_port(const Url& url) {
  if (url.port()) return url.port();
  return base::url::default_port(url.scheme());
}

// The bytes of the file, or its code: a link, a missing file, anything but a regular file of at
// most kProfileFileLimit bytes, or a failed read.
std::expected<std::string, FlowError> read_profile_file(const std::filesystem::path& path) {
  if (auto ok = refuse_symlink(path); !ok) return std::unexpected(configuration_error(ok.error()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(configuration_error("stat:" + base::os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > kProfileFileLimit) {
    return std::unexpected(configuration_error("profile_size_invalid"));
  }
  namespace pf = base::private_file;
  auto bytes = pf::read_bounded(path, kProfileFileLimit, pf::Owner::any, pf::Links::refuse);
  if (bytes) return std::move(*bytes);
  // The file changed since it was looked at.
  const std::string& code = bytes.error();
  if (code == "file_not_regular" || code == "file_too_large") {
    return std::unexpected(configuration_error("profile_size_invalid"));
  }
  if (code.starts_with("symlink_refused:")) return std::unexpected(configuration_error(code));
  const auto colon = code.find(':');
  return std::unexpected(
      configuration_error("read:" + (colon == std::string::npos ? code : code.substr(colon + 1))));
}

}  // namespace

std::string_view native_profile_pin() noexcept {
  return anchors::login_profile_sha256();
}

bool profile_pin_matches(std::string_view text) {
  return text.size() == 64 && lower_ascii(text) == native_profile_pin();
}

std::expected<std::string_view, std::string> json_text_member(const Document& object,
                                                              std::string_view key) {
  if (object.is_object()) {
    const auto& members = object.get_ref<const DocumentObject&>();
    auto it = members.find(WipedText(key));
    if (it != members.end() && it->second.is_string()) {
      std::string_view text = it->second.get_ref<const WipedText&>();
      if (base::text::trim(text).empty()) return std::unexpected("empty_field:" + std::string(key));
      return text;
    }
  }
  return std::unexpected("missing_field:" + std::string(key));
}

bool is_plain_https_url(const Url& url) {
  return url.scheme() == "https" && url.host() && !url.host()->empty() && url.username().empty() &&
         url.password().empty() && !url.query() && !url.fragment();
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && effective_port(a) == effective_port(b);
}

std::expected<NativeOidcProfile, std::string> parse_native_profile(const Document& object,
                                                                   std::string_view pin) {
  auto schema = json_text_member(object, "schema");
  if (!schema) return std::unexpected(schema.error());
  const std::size_t members = object.is_object() ? object.size() : 0;
  const bool v1 = *schema == kSchemaV1 && members == 6;
  const bool v2 = *schema == kSchemaV2 && members == 10;
  if (!v1 && !v2) return std::unexpected(std::string("profile_schema_invalid"));

  // Every member of the version's set must be a text: with the count above, the set is exact.
  std::string_view schema_text, provider, endpoint, region, issuer, client_id, redirect, discovery,
      resource, account;
  struct Member {
    std::string_view key;
    std::string_view* out;
    bool in_v1;
  };
  const Member order[] = {
      {"schema", &schema_text, true},    {"provider", &provider, false},
      {"endpoint", &endpoint, true},     {"region", &region, true},
      {"issuer", &issuer, true},         {"client_id", &client_id, true},
      {"redirect_uri", &redirect, true}, {"discovery_uri", &discovery, false},
      {"resource", &resource, false},    {"account_base", &account, false},
  };
  for (const auto& m : order) {
    if (v1 && !m.in_v1) continue;
    auto text = json_text_member(object, m.key);
    if (!text) return std::unexpected(text.error());
    *m.out = *text;
  }

  auto endpoint_url = Url::parse(endpoint);
  if (!endpoint_url) return std::unexpected(std::string("bad_endpoint"));
  auto issuer_url = Url::parse(issuer);
  if (!issuer_url) return std::unexpected(std::string("bad_issuer"));
  auto redirect_url = Url::parse(redirect);
  if (!redirect_url) return std::unexpected(std::string("bad_redirect"));
  if (!is_plain_https_url(*endpoint_url) || endpoint_url->path() != "/") {
    return std::unexpected(std::string("profile_endpoint_invalid"));
  }
  if (!is_plain_https_url(*issuer_url))
    return std::unexpected(std::string("profile_issuer_invalid"));
  if (v1) {
    const std::string_view path = without_trailing_slashes(issuer_url->path());
    if (path.find("/realms/") == std::string_view::npos || path.ends_with("/realms/")) {
      return std::unexpected(std::string("profile_v1_issuer_path_invalid"));
    }
  }
  if (region != "mainland" && region != "overseas") {
    return std::unexpected(std::string("profile_client_invalid"));
  }
  if (v1 && client_id != "vaxo-" + std::string(region) + "-native") {
    return std::unexpected(std::string("profile_client_invalid"));
  }
  if (!is_client_id(client_id)) return std::unexpected(std::string("profile_client_invalid"));
  if (!is_loopback_redirect(*redirect_url)) {
    return std::unexpected(std::string("profile_redirect_invalid"));
  }

  const std::string issuer_text(without_trailing_slashes(issuer_url->href()));
  NativeOidcProfile profile{
      .endpoint = std::move(*endpoint_url),
      .redirect_uri = std::move(*redirect_url),
      .issuer = issuer_text,
      .client_id = std::string(client_id),
      .region = std::string(region),
      .profile_sha256 = lower_ascii(pin),
      .provider = "keycloak",
      .discovery_uri = issuer_text + std::string(kDiscoverySuffix),
      .account_base = issuer_text + "/account/",
      .resource = std::nullopt,
  };
  if (v1) return profile;

  if (provider != "logto" || issuer_url->path() != "/oidc") {
    return std::unexpected(std::string("profile_logto_issuer_invalid"));
  }
  auto discovery_url = Url::parse(discovery);
  if (!discovery_url) return std::unexpected(std::string("bad_discovery"));
  auto account_url = Url::parse(account);
  if (!account_url) return std::unexpected(std::string("bad_account"));
  auto resource_url = Url::parse(resource);
  if (!resource_url) return std::unexpected(std::string("bad_resource"));
  const bool urls_ok = is_plain_https_url(*discovery_url) &&
                       discovery_url->href() == profile.discovery_uri &&
                       is_plain_https_url(*account_url) && same_origin(*account_url, *issuer_url) &&
                       (account_url->path() == "/account/" || account_url->path() == "/account") &&
                       is_plain_https_url(*resource_url);
  if (!urls_ok) return std::unexpected(std::string("profile_logto_urls_invalid"));
  profile.provider = "logto";
  profile.discovery_uri = discovery_url->href();
  profile.account_base = std::string(without_trailing_slashes(account_url->href()));
  profile.resource = resource_url->href();
  return profile;
}

std::expected<NativeOidcProfile, FlowError> load_native_profile(const std::filesystem::path& path) {
  return load_native_profile(path, native_profile_pin());
}

std::expected<NativeOidcProfile, FlowError> load_native_profile(const std::filesystem::path& path,
                                                                std::string_view pin) {
  if (pin.size() != 64 || !base::hex::decode(pin)) {
    return std::unexpected(configuration_error("bad_expected_hash"));
  }
  auto bytes = read_profile_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto digest = base::sha256::hex(*bytes);
  if (!digest) return std::unexpected(configuration_error(digest.error()));
  if (*digest != lower_ascii(pin)) {
    return std::unexpected(configuration_error("profile_sha256_mismatch"));
  }
  auto object = parse_document(*bytes);
  if (!object) return std::unexpected(configuration_error("json:" + object.error().message));
  if (!object->is_object()) return std::unexpected(configuration_error("not_object"));
  auto profile = parse_native_profile(*object, pin);
  if (!profile) return std::unexpected(configuration_error(std::move(profile.error())));
  return std::move(*profile);
}

}  // namespace kesu::launcher
