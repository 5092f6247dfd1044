#include "desktop-shell/plugins/user_made.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "base/text.h"
#include "desktop-shell/pages/pages.h"
#include "desktop-shell/plugins/connectors.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/store_common.h"
#include "desktop-shell/plugins/validation.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kPictureTypes{"png", "jpg", "jpeg", "gif", "bmp", "webp"};

void replace_once(std::string& text, std::string_view placeholder, std::string_view value) {
  if (const auto at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), value);
  }
}

// The whole file, read from a descriptor that follows no final link and never waits on a pipe.
std::optional<std::string> read_regular(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPictureBytes) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file growing while it is read is held to the same limit.
    if (bytes.size() > kMaxPictureBytes) return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::expected<PluginFile, std::string> read_picture(const fs::path& path) {
  const std::string last = path.filename().string();
  const auto dot = last.rfind('.');
  if (last.empty() || last == "." || last == ".." || dot == std::string::npos || dot == 0 ||
      dot + 1 == last.size()) {
    return code("plugin_picture_type_invalid");
  }
  std::string extension = last.substr(dot + 1);
  if (!base::text::is_valid_utf8(extension)) return code("plugin_picture_type_invalid");
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::ranges::find(kPictureTypes, extension) == kPictureTypes.end()) {
    return code("plugin_picture_type_invalid");
  }
  auto bytes = read_regular(path);
  if (!bytes) return code("plugin_picture_unreadable");
  return PluginFile{"picture." + extension, *std::move(bytes)};
}

std::string picture_companion_page(std::string_view picture_name, bool whole) {
  std::string page(pages::kPictureCompanionTemplate);
  replace_once(page, "__PICTURE__", picture_name);
  replace_once(page, "__FIT__", whole ? "whole" : "round");
  return page;
}

std::expected<Manifest, std::string> create_companion_from_picture(const fs::path& plugins_dir,
                                                                   std::string_view name,
                                                                   const fs::path& picture,
                                                                   bool whole) {
  auto file = read_picture(picture);
  if (!file) return code(file.error());
  std::string page = picture_companion_page(file->path, whole);
  const std::uint32_t side = whole ? 220 : 180;
  Manifest m;
  m.schema = 1;
  m.name = clean_display_name(name, "我的伙伴");
  m.version = "1.0.0";
  m.author = "我";
  m.description = whole ? "用自己的图片做的伙伴（完整显示）" : "用自己的图片做的伙伴（圆形头像）";
  m.kind = PluginKind::Companion;
  m.companion = Companion{.entry = "index.html",
                          .width = side,
                          .height = side,
                          .shape = whole ? CompanionShape::Rect : CompanionShape::Ellipse};
  const std::array<PluginFile, 2> files{*std::move(file),
                                        PluginFile{"index.html", std::move(page)}};
  return write_user_plugin(plugins_dir, "companion", m, files);
}

std::expected<Manifest, std::string> create_theme_plugin(const fs::path& plugins_dir,
                                                         std::string_view name,
                                                         std::string_view base,
                                                         const std::optional<std::string>& accent,
                                                         const std::optional<fs::path>& picture,
                                                         std::uint8_t tint, std::uint8_t blur) {
  if (accent && !is_colour(*accent)) return code("plugin_theme_colour_invalid");
  std::vector<PluginFile> files;
  if (picture) {
    auto file = read_picture(*picture);
    if (!file) return code(file.error());
    files.push_back(*std::move(file));
  }
  Manifest m;
  m.schema = 1;
  m.name = clean_display_name(name, "我的主题");
  m.version = "1.0.0";
  m.author = "我";
  m.description = "自己设置的颜色和背景";
  m.kind = PluginKind::Theme;
  Theme theme;
  theme.base = std::string(base);
  if (accent) theme.vars.emplace("--violet", *accent);
  if (!files.empty()) theme.background = files.front().path;
  theme.tint = std::min<std::uint8_t>(tint, 100);
  theme.blur = blur;
  m.theme = std::move(theme);
  return write_user_plugin(plugins_dir, "theme", m, files);
}

}  // namespace kesu::desktop_shell::plugins
