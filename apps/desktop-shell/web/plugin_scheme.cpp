#include "desktop-shell/web/plugin_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "base/text.h"
#include "base/url/url.h"
#include "desktop-shell/plugins/folders.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMimeTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
}};

// True when the path cannot be examined without following links, or is a symbolic link.
bool path_is_link_or_missing(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The whole file, refused when it is not a regular file or holds more than the limit.
std::optional<std::string> read_plugin_file(const fs::path& path) {
  // No link may have been put in place since the checks; O_NONBLOCK keeps a FIFO swapped in
  // from blocking the open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxPluginFileBytes) + 1));
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have > kMaxPluginFileBytes) return std::nullopt;
      bytes.resize(std::min<std::size_t>(have * 2 + 1, kMaxPluginFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxPluginFileBytes) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
  const std::string lower = base::text::ascii_lower(extension);
  for (const auto& [name, type] : kMimeTypes) {
    if (name == lower) return type;
  }
  return std::nullopt;
}

std::expected<PluginResponse, int> serve_plugin_url(
    std::optional<std::string_view> url_text,
    const std::optional<std::filesystem::path>& plugins_root) {
  const auto refused = std::unexpected(kSchemeFileMissing);
  if (!plugins_root) return refused;
  if (!url_text) return std::unexpected(kSchemeBadUrl);
  const auto url = base::url::Url::parse(*url_text);
  if (!url) return refused;
  if (url->scheme() != kPluginScheme || url->host() != "local" || url->port() ||
      !url->username().empty() || !url->password().empty()) {
    return refused;
  }
  // The path stays percent-encoded: names on disk are matched as the URL spells them.
  std::string_view path = url->path();
  if (!path.starts_with('/')) return refused;
  path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return refused;
  const std::string_view id = path.substr(0, slash);
  const auto relative = plugins::safe_relative_path(path.substr(slash + 1));
  if (!plugins::is_valid_plugin_id(id) || !relative) return refused;

  if (path_is_link_or_missing(*plugins_root)) return refused;
  fs::path file = *plugins_root / id;
  if (path_is_link_or_missing(file) || !is_folder(file)) return refused;
  for (const auto& component : fs::path(*relative)) {
    if (component.empty() || component == ".") continue;
    file /= component;
    if (path_is_link_or_missing(file)) return refused;
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPluginFileBytes) {
    return refused;
  }
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return refused;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!base::text::is_valid_utf8(extension)) return refused;
  const auto type = mime_type_for_extension(extension);
  if (!type) return refused;
  auto body = read_plugin_file(file);
  if (!body) return refused;

  PluginResponse response;
  response.headers = {{"Content-Type", std::string(*type)},
                      {"Content-Length", std::to_string(body->size())},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", "no-store"}};
  response.body = std::move(*body);
  return response;
}

void StoppedSchemeTasks::started(TaskId task) {
  std::lock_guard lock(mutex_);
  stopped_.erase(task);
}

void StoppedSchemeTasks::stop(TaskId task) {
  std::lock_guard lock(mutex_);
  stopped_.insert(task);
}

bool StoppedSchemeTasks::stopped(TaskId task) const {
  std::lock_guard lock(mutex_);
  return stopped_.contains(task);
}

}  // namespace kesu::desktop_shell
