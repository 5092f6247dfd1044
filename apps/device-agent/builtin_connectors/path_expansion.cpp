#include "device-agent/builtin_connectors/path_expansion.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

std::expected<std::string, std::string> current_folder() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return std::unexpected("cannot determine current directory: " + base::os_error_text(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// Appends the components of `path` to the absolute path `out` ("/" or "/a/b"), dropping "."
// and resolving ".." by name.
void append_normalised(std::string& out, std::string_view path) {
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      std::size_t last = out.rfind('/');
      out.resize(last == 0 ? 1 : last);
      continue;
    }
    if (out.size() > 1) out += '/';
    out += part;
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> expand_user_path(std::string_view text) {
  const std::string_view trimmed = base::text::trim(text);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected("path must be a non-empty string without NUL bytes");
  }

  std::string_view home;  // empty unless the text is a home form
  std::string_view rest = trimmed;
  bool home_form = false;
  if (trimmed == "~") {
    home_form = true;
    rest = {};
  } else if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
    home_form = true;
    rest = trimmed.substr(2);
  }
  if (home_form) {
    const char* value = std::getenv("HOME");
    if (value == nullptr || *value == '\0') return std::unexpected("cannot resolve home directory");
    home = value;
  }

  // A rest that begins with "/" replaces everything before it; otherwise it is joined to the
  // home folder (in a home form) and a relative start to the current folder.
  std::string out = "/";
  if (!rest.starts_with('/')) {
    if (!home.starts_with('/')) {
      auto cwd = current_folder();
      if (!cwd) return std::unexpected(cwd.error());
      append_normalised(out, *cwd);
    }
    append_normalised(out, home);
  }
  append_normalised(out, rest);
  return std::filesystem::path(std::move(out));
}

std::string path_text(const std::filesystem::path& path) {
  return base::text::decode_utf8_lossy(path.native());
}

}  // namespace kesu::device_agent::builtin_connectors
