// The environment of the launcher's children: emptied, then the launcher's own values of an
// allow-list of names, then the pairs the child needs (the agent's device token, the shell's
// session socket). Names are compared as exact bytes.
//
//   const EnvironmentPair token{"KESU_DEVICE_TOKEN", token_text};
//   auto pairs = child_environment(launcher_environment(), {&token, 1});
//
// The allow-list: HOME, USER, PATH, LANG, TMPDIR, LC_ALL, LOGNAME, LC_CTYPE, the proxy variables
// in both cases (NO_PROXY, ALL_PROXY, HTTP_PROXY, HTTPS_PROXY), SSL_CERT_DIR, SSL_CERT_FILE,
// XPC_FLAGS, XPC_SERVICE_NAME, SECURITYSESSIONID and __CF_USER_TEXT_ENCODING; and, so that the
// children reach the desktop session and agree with the launcher on the shared folders,
// DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// KESU_PLATFORM_SIM, XDG_DATA_HOME and XDG_CACHE_HOME. Nothing else passes.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace kesu::launcher {

struct EnvironmentPair {
  std::string_view name;
  std::string_view value;

  bool operator==(const EnvironmentPair&) const = default;
};

// The process's environment as "NAME=VALUE" entries (environ), valid until it changes.
[[nodiscard]] std::span<const char* const> launcher_environment();

// The pairs to start a child with: each entry of `environment` ("NAME=VALUE", in its order)
// whose name is allowed, then the extra pairs in their order, each replacing every kept entry
// of its name. The views point into `environment` and `extra`.
[[nodiscard]] std::vector<EnvironmentPair> child_environment(
    std::span<const char* const> environment, std::span<const EnvironmentPair> extra);

}  // namespace kesu::launcher
