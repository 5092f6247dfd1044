// The launcher's start-up checks: it must run as an ordinary user in the graphical session that
// owns the console, on a new enough system, and the control-plane endpoint of its enrollment
// state must be a clean HTTPS origin before the children's configuration is written or the
// agent is started. The caller turns the results into exit codes, alerts and reason codes.
//
//   if (!console_session_ok()) return 1633;
//   if (auto text = check_macos_version()) return alert(*text), 5100;
//   auto endpoint = validate_endpoint(state.endpoint, state.development);
//   if (!endpoint) return std::unexpected(endpoint.error());   // "endpoint_requires_https", ...
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.h"

namespace kesu::launcher {

inline constexpr std::string_view kVersionUnreadableText = "无法读取当前 macOS 系统版本。";
inline constexpr std::string_view kVersionTooOldText =
    "此设备需运行 macOS 13.0 (Ventura) 或更高版本，才能运行Tavren。";

// False as root, before the platform is asked; otherwise whether the platform reports this
// session as the one on the console (an unknown answer counts as no).
[[nodiscard]] bool console_session_ok();

// None when the system is new enough, else one of the two user texts above.
[[nodiscard]] std::optional<std::string_view> check_macos_version();

// The check itself, on the bytes the system gave for its product version (none: unreadable):
// the text up to the first NUL, as UTF-8 (else empty), trimmed; its part before the first "."
// must be ASCII digits of a value from 13 up that fits 32 bits. Minor and patch are not read.
[[nodiscard]] std::optional<std::string_view> macos_version_problem(
    std::optional<std::string_view> product_version);

// The endpoint as a URL, or "invalid_endpoint" (not an absolute URL), "endpoint_not_clean_origin"
// (a user name, password, query or fragment, or a path other than "/") or
// "endpoint_requires_https". Plain http passes only with loopback development allowed and a
// loopback address as host (127.0.0.0/8 or [::1]; a name such as localhost never counts).
[[nodiscard]] std::expected<base::url::Url, std::string> validate_endpoint(
    std::string_view endpoint, bool allow_loopback_development);

}  // namespace kesu::launcher
