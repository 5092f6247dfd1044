#include "launcher/supervisor/child_environment.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kesu::launcher {
namespace {

constexpr std::string_view kAllowed[] = {
    "HOME", "USER", "PATH", "LANG", "TMPDIR", "LC_ALL", "LOGNAME", "LC_CTYPE", "NO_PROXY",
    "no_proxy", "XPC_FLAGS", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
    "https_proxy", "SSL_CERT_DIR", "SSL_CERT_FILE", "XPC_SERVICE_NAME", "SECURITYSESSIONID",
    "__CF_USER_TEXT_ENCODING",
    // The desktop session and the shared folders on Linux.
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
    "KESU_PLATFORM_SIM", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

}  // namespace

std::span<const char* const> launcher_environment() {
  const char* const* entries = environ;
  std::size_t count = 0;
  while (entries != nullptr && entries[count] != nullptr) ++count;
  return {entries, count};
}

std::vector<EnvironmentPair> child_environment(std::span<const char* const> environment,
                                               std::span<const EnvironmentPair> extra) {
  std::vector<EnvironmentPair> out;
  for (const char* entry : environment) {
    if (entry == nullptr) continue;
    const std::string_view text(entry);
    // A name begins with at least one byte before its "=" (an entry without one has no value).
    const std::size_t equals = text.find('=', 1);
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (std::ranges::find(kAllowed, name) == std::end(kAllowed)) continue;
    out.push_back({name, text.substr(equals + 1)});
  }
  for (const EnvironmentPair& pair : extra) {
    std::erase_if(out, [&](const EnvironmentPair& kept) { return kept.name == pair.name; });
    out.push_back(pair);
  }
  return out;
}

}  // namespace kesu::launcher
