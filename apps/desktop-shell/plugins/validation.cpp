#include "desktop-shell/plugins/validation.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.h"
#include "desktop-shell/plugins/folders.h"
#include "device-link/plugin_id.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace text = base::text;
using Code = std::optional<std::string>;

constexpr std::array<std::string_view, 18> kThemeVariables = {
    "--bg",     "--ink",       "--ink-2",        "--ink-3",   "--card",   "--line",
    "--line-2", "--blue",      "--panel",        "--panel-2", "--green",  "--green-bg",
    "--violet", "--violet-bg", "--violet-hover", "--danger",  "--btn-bg", "--btn-fg"};

constexpr std::array<std::string_view, 6> kReservedHeaders = {
    "host", "content-length", "content-type", "accept", "mcp-session-id", "mcp-protocol-version"};

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Whether any scalar of the text is a control character (an undecodable byte counts as one
// byte and is judged as that byte, so a stray C1 byte is still caught).
bool has_control(std::string_view s) {
  while (!s.empty()) {
    auto scalar = text::decode_first(s);
    const char32_t c = scalar ? scalar->scalar : static_cast<unsigned char>(s.front());
    if (is_control(c)) return true;
    s.remove_prefix(scalar ? scalar->length : 1);
  }
  return false;
}

bool has_white_space(std::string_view s) {
  while (!s.empty()) {
    auto scalar = text::decode_first(s);
    if (scalar && text::is_white_space(scalar->scalar)) return true;
    s.remove_prefix(scalar ? scalar->length : 1);
  }
  return false;
}

bool blank(std::string_view s) {
  return text::trim(s).empty();
}

bool all_bytes(std::string_view s, auto allowed) {
  return std::all_of(s.begin(), s.end(), allowed);
}

Code fail(std::string_view code) {
  return std::string(code);
}

Code validate_companion(const Companion& companion) {
  if (!safe_relative_path(companion.entry)) return fail("plugin_entry_invalid");
  auto in_range = [](std::uint32_t v) { return v >= 32 && v <= 1024; };
  if (!in_range(companion.width) || !in_range(companion.height)) {
    return fail("plugin_window_size_invalid");
  }
  return std::nullopt;
}

Code validate_surface(const SurfaceSpec& spec) {
  if (spec.opacity > 100 || spec.window_opacity < 20 || spec.window_opacity > 100 ||
      (spec.idle_opacity && *spec.idle_opacity > 100)) {
    return fail("plugin_surface_invalid");
  }
  return std::nullopt;
}

bool valid_secret(const ConnectorSecret& secret, std::string_view transport) {
  if (secret.header) {
    if (transport != "http" || secret.env) return false;
    const std::string& header = *secret.header;
    if (header.empty() || header.size() > 64 ||
        !all_bytes(header, [](char c) { return ascii_alnum(c) || c == '-'; })) {
      return false;
    }
    const std::string lower = text::ascii_lower(header);
    if (std::find(kReservedHeaders.begin(), kReservedHeaders.end(), lower) !=
        kReservedHeaders.end()) {
      return false;
    }
  } else {
    if (!secret.env || (transport != "stdio" && transport != "builtin")) return false;
    const std::string& env = *secret.env;
    if (env.empty() || env.size() > 64 || !all_bytes(env, [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        })) {
      return false;
    }
  }
  if (secret.name.empty() || secret.name.size() > 32 || !all_bytes(secret.name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      })) {
    return false;
  }
  if (!within_60_chars(secret.label)) return false;
  if (secret.prefix &&
      (secret.prefix->empty() || secret.prefix->size() > 32 || has_control(*secret.prefix))) {
    return false;
  }
  return true;
}

bool valid_transport(const Connector& c) {
  if (c.transport == "http") {
    if (!c.url) return false;
    const std::string& url = *c.url;
    return url.size() >= 8 && url.size() <= 2048 && url.starts_with("https://") &&
           !has_control(url) && !has_white_space(url) && !c.command && c.args.empty();
  }
  auto args_ok = [&] { return c.args.size() <= 64 && texts_within_limits(c.args); };
  if (c.transport == "stdio") {
    return c.command && !c.command->empty() && c.command->size() <= 260 &&
           !has_control(*c.command) && !c.url && args_ok();
  }
  if (c.transport == "builtin") {
    return c.command && c.command->size() >= 9 && c.command->size() <= 260 &&
           c.command->starts_with("builtin:") && !has_control(*c.command) &&
           !has_white_space(*c.command) && !c.url && args_ok();
  }
  return false;
}

// The parts that are present, in the order of the manifest's members, but the kind's own.
Code other_parts_absent(const Manifest& m) {
  const bool present[] = {m.companion.has_value(), m.theme.has_value(),
                          m.surface.has_value(),   m.connector.has_value(),
                          m.menu.has_value(),      m.remote_control.has_value()};
  // The kind each slot belongs to; voice has no slot.
  constexpr PluginKind owner[] = {PluginKind::Companion, PluginKind::Theme,
                                  PluginKind::Surface,   PluginKind::Connector,
                                  PluginKind::Menu,      PluginKind::RemoteControl};
  for (std::size_t i = 0; i < std::size(present); ++i) {
    if (present[i] && owner[i] != m.kind) return fail("plugin_kind_mismatch");
  }
  return std::nullopt;
}

Code validate_own_part(const Manifest& m) {
  switch (m.kind) {
    case PluginKind::Companion:
      if (!m.companion) return fail("plugin_companion_missing");
      return validate_companion(*m.companion);
    case PluginKind::Theme:
      if (!m.theme) return fail("plugin_theme_missing");
      return validate_theme(*m.theme);
    case PluginKind::Voice:
      return std::nullopt;
    case PluginKind::Connector:
      if (!m.connector) return fail("connector_invalid");
      return validate_connector(*m.connector);
    case PluginKind::Menu:
      if (!m.menu) return fail("plugin_menu_missing");
      return validate_menu(m.menu->items);
    case PluginKind::RemoteControl:
      if (m.id != kRemoteControlPluginId) return fail("plugin_id_invalid");
      if (!m.remote_control) return fail("plugin_remote_control_missing");
      if (m.remote_control->mode != "builtin_e2e_v1") return fail("plugin_remote_control_invalid");
      return std::nullopt;
    case PluginKind::Surface:
      if (!m.surface) return fail("plugin_surface_missing");
      return validate_surface(*m.surface);
  }
  return std::nullopt;
}

}  // namespace

Code validate_manifest(const Manifest& m) {
  if (m.schema != 1) return fail("plugin_schema_unsupported");
  if (!device_link::is_valid_plugin_id(m.id)) return fail("plugin_id_invalid");
  if (blank(m.name) || !text_within(m.name, 60)) return fail("plugin_name_invalid");
  if (m.version.empty() || m.version.size() > 32 || !version_chars(m.version)) {
    return fail("plugin_version_invalid");
  }
  if (!text_within(m.author, 60) || !text_within(m.description, 300)) {
    return fail("plugin_text_invalid");
  }
  if (auto bad = validate_own_part(m)) return bad;
  return other_parts_absent(m);
}

Code validate_theme(const Theme& theme) {
  if (theme.base != "classic" && theme.base != "velmor") return fail("plugin_theme_base_invalid");
  for (const auto& [name, value] : theme.vars) {  // the map keeps its keys in ascending order
    if (std::find(kThemeVariables.begin(), kThemeVariables.end(), name) == kThemeVariables.end() ||
        !is_colour(value)) {
      return fail("plugin_theme_colour_invalid");
    }
  }
  if (theme.background && !safe_relative_path(*theme.background)) {
    return fail("plugin_background_invalid");
  }
  if (theme.tint && *theme.tint > 100) return fail("plugin_theme_tint_invalid");
  return std::nullopt;
}

Code validate_menu(std::span<const MenuEntry> items) {
  if (items.empty() || items.size() > 12) return fail("plugin_menu_invalid");
  for (const MenuEntry& item : items) {
    if (blank(item.label) || text::count_scalars(item.label) > 24 || has_control(item.label) ||
        blank(item.task) || !text_within(item.task, 2000)) {
      return fail("plugin_menu_invalid");
    }
  }
  return std::nullopt;
}

Code validate_connector(const Connector& connector) {
  if (!valid_transport(connector) || connector.secrets.size() > 8) return fail("connector_invalid");
  for (const ConnectorSecret& secret : connector.secrets) {
    if (!valid_secret(secret, connector.transport)) return fail("connector_invalid");
  }
  return std::nullopt;
}

bool text_within(std::string_view s, std::size_t limit) {
  return !has_nul(s) && text::count_scalars(s) <= limit;
}

bool texts_within_limits(std::span<const std::string> texts) {
  return std::all_of(texts.begin(), texts.end(),
                     [](const std::string& t) { return t.size() <= 1024 && !has_control(t); });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && s.size() <= 128 &&
         all_bytes(s, [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

bool within_60_chars(std::string_view s) {
  return text::count_scalars(s) <= 60;
}

bool within_300_chars(std::string_view s) {
  return text::count_scalars(s) <= 300;
}

bool is_colour(std::string_view s) {
  if (s.empty() || s.front() != '#') return false;
  const std::string_view digits = s.substr(1);
  if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) return false;
  return all_bytes(digits, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool version_chars(std::string_view s) {
  return all_bytes(s, [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool path_like_chars(std::string_view s) {
  return all_bytes(s, [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

}  // namespace kesu::desktop_shell::plugins
