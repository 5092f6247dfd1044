// The login profile: the identity provider's settings that ship with the launcher as
// "native-login.json" and are trusted only when the file's bytes match the SHA-256 pin built into
// the launcher. The run function loads it once at start; everything that talks to the identity
// provider or the control plane reads the resulting profile.
//
//   auto profile = load_native_profile(resources / "native-login.json");
//   if (!profile) return show(login_outcome_text(profile.error()));   // stage "configuration"
//   profile->issuer;    // "https://id.example/oidc": compared byte for byte with the tokens' iss
//
// Version 1 ("vaxo.native-oidc.v1") describes a Keycloak realm and derives its discovery and
// account addresses from the issuer; version 2 ("vaxo.native-oidc.v2") a Logto tenant that lists
// them, with an API resource indicator. Every failure is a FlowError with stage "configuration"
// and kind failed; its code is one of "bad_expected_hash", "symlink_refused:" + path, "stat:" +
// system error, "profile_size_invalid", "read:" + system error, "profile_sha256_mismatch",
// "json:" + the reader's message, "not_object", "missing_field:" / "empty_field:" + key,
// "profile_schema_invalid", "bad_endpoint", "bad_issuer", "bad_redirect",
// "profile_endpoint_invalid", "profile_issuer_invalid", "profile_v1_issuer_path_invalid",
// "profile_client_invalid", "profile_redirect_invalid", "profile_logto_issuer_invalid",
// "bad_discovery", "bad_account", "bad_resource", "profile_logto_urls_invalid".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "launcher/files/document.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

// The largest profile file.
inline constexpr std::size_t kProfileFileLimit = 16384;

struct NativeOidcProfile {
  base::url::Url endpoint;      // the control plane's origin, path "/"
  base::url::Url redirect_uri;  // http://127.0.0.1:PORT/vaxo-login/
  std::string issuer;           // the normalised issuer without trailing "/"
  std::string client_id;
  std::string region;          // "mainland" or "overseas"
  std::string profile_sha256;  // the pin, 64 lower-case hexadecimal digits
  std::string provider;        // "keycloak" (version 1) or "logto" (version 2)
  std::string discovery_uri;
  std::string account_base;             // without trailing "/" for version 2
  std::optional<std::string> resource;  // version 2 only
};

// The pin built into the launcher: the digest of the profile it ships.
[[nodiscard]] std::string_view native_profile_pin() noexcept;
// Whether the text, with capitals made small, is the pin.
[[nodiscard]] bool profile_pin_matches(std::string_view text);

// Loads and checks the profile at path against the built-in pin, or against another pin (tests,
// devlink; 64 hexadecimal digits of either case, else "bad_expected_hash").
[[nodiscard]] std::expected<NativeOidcProfile, FlowError> load_native_profile(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<NativeOidcProfile, FlowError> load_native_profile(
    const std::filesystem::path& path, std::string_view pin);

// The member rules on an already parsed object; the profile's digest becomes `pin` (lower case).
// The error is the reason code.
[[nodiscard]] std::expected<NativeOidcProfile, std::string> parse_native_profile(
    const Document& object, std::string_view pin = native_profile_pin());

// The text of a required member of a provider document, untrimmed, or "missing_field:" + key
// (absent or not a string) or "empty_field:" + key (empty or only Unicode white space). The view
// points into the object.
[[nodiscard]] std::expected<std::string_view, std::string> json_text_member(const Document& object,
                                                                            std::string_view key);

// https, a host, no user name, password, query or fragment.
[[nodiscard]] bool is_plain_https_url(const base::url::Url& url);
// The same scheme, host and effective port (the explicit one or the scheme's default).
[[nodiscard]] bool same_origin(const base::url::Url& a, const base::url::Url& b);

}  // namespace kesu::launcher
