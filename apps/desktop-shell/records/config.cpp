#include "desktop-shell/records/config.h"

#include <sys/stat.h>

#include "base/private_file.h"
#include "base/url/url.h"

namespace kesu::desktop_shell {
namespace {

namespace private_file = base::private_file;
namespace url = base::url;

bool device_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An IP address literal of the loopback network; host names never count.
bool loopback_host(const url::Url& u) {
  auto host = u.host();
  auto kind = u.host_kind();
  if (!host || !kind) return false;
  if (*kind == url::HostKind::ipv4) return host->starts_with("127.");
  return *kind == url::HostKind::ipv6 && *host == "[::1]";
}

// Whether the text's authority carries a password, even an empty one ("https://:@h/"): the URL
// parser drops an empty password, so the text itself is looked at. The authority follows "//"
// and ends at the first "/", "\\", "?" or "#"; its credentials end at its last "@".
bool password_given(std::string_view endpoint) {
  const auto start = endpoint.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view authority = endpoint.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  const auto at = authority.rfind('@');
  return at != std::string_view::npos &&
         authority.substr(0, at).find(':') != std::string_view::npos;
}

// Nothing, "invalid_endpoint" or "tls_required".
std::expected<void, std::string> check_endpoint(std::string_view endpoint,
                                                bool allow_loopback_development) {
  auto parsed = url::Url::parse(endpoint);
  // A bare "?" or "#" counts as a query or fragment.
  if (!parsed || !parsed->username().empty() || !parsed->password().empty() || parsed->query() ||
      parsed->fragment() || password_given(endpoint)) {
    return std::unexpected("invalid_endpoint");
  }
  auto host = parsed->host();
  if (!host || host->empty()) return std::unexpected("tls_required");
  if (parsed->scheme() == "https") return {};
  if (parsed->scheme() == "http" && allow_loopback_development && loopback_host(*parsed)) return {};
  return std::unexpected("tls_required");
}

}  // namespace

std::expected<Config, json::Error> decode_config(std::string_view bytes) {
  return json::read<Config>(bytes);
}

std::expected<Config, std::string> read_shell_config(
    const std::optional<std::filesystem::path>& path, bool allow_loopback_development) {
  if (!path) return std::unexpected("missing_config");
  // The size is asked first, so an oversize file is "invalid_config" even when it cannot be read.
  struct stat st {};
  if (path->native().find('\0') != std::string::npos || ::stat(path->c_str(), &st) != 0) {
    return std::unexpected("config_unavailable");
  }
  if (st.st_size > static_cast<off_t>(Config::kMaxFileBytes)) {
    return std::unexpected("invalid_config");
  }
  auto bytes = private_file::read_bounded(*path, Config::kMaxFileBytes, private_file::Owner::any,
                                          private_file::Links::follow);
  if (!bytes) {
    // A file that grew past the limit since it was measured.
    if (bytes.error() == "file_too_large") return std::unexpected("invalid_config");
    return std::unexpected("config_unavailable");
  }
  auto config = decode_config(*bytes);
  if (!config) return std::unexpected("invalid_config");
  if (!device_id_valid(config->device_id)) return std::unexpected("invalid_device_id");
  if (auto endpoint = check_endpoint(config->endpoint, allow_loopback_development); !endpoint) {
    return std::unexpected(endpoint.error());
  }
  return *std::move(config);
}

}  // namespace kesu::desktop_shell
