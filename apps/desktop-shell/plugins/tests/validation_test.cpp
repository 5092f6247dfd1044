// The manifest rules: each row changes one member of a valid manifest and names the verdict.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "desktop-shell/plugins/tests/manifests.h"
#include "desktop-shell/plugins/validation.h"

namespace kesu::desktop_shell::plugins {
namespace {

using testing::manifest_of;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

struct Row {
  const char* what;
  PluginKind kind;
  std::function<void(Manifest&)> change;
  const char* code;  // "" passes
};

TEST(ValidateManifest, FirstFailingRuleDecides) {
  using K = PluginKind;
  auto theme = [](auto f) { return [f](Manifest& m) { f(*m.theme); }; };
  auto connector = [](auto f) { return [f](Manifest& m) { f(*m.connector); }; };
  auto http = [](Connector& c) {
    c = Connector{"http", "https://tools.example/mcp", std::nullopt, {}, {}};
  };
  const Row rows[] = {
      {"each kind as made", K::Companion, [](Manifest&) {}, ""},
      {"", K::Theme, [](Manifest&) {}, ""},
      {"", K::Voice, [](Manifest&) {}, ""},
      {"", K::Connector, [](Manifest&) {}, ""},
      {"", K::Menu, [](Manifest&) {}, ""},
      {"", K::RemoteControl, [](Manifest&) {}, ""},
      {"", K::Surface, [](Manifest&) {}, ""},
      {"schema 2", K::Voice, [](Manifest& m) { m.schema = 2; }, "plugin_schema_unsupported"},
      {"schema before id", K::Voice, [](Manifest& m) { m.schema = 0; m.id = "A"; },
       "plugin_schema_unsupported"},
      {"underscore id", K::Voice, [](Manifest& m) { m.id = "a_b"; }, "plugin_id_invalid"},
      {"spaces only", K::Voice, [](Manifest& m) { m.name = "   "; }, "plugin_name_invalid"},
      {"ideographic space only", K::Voice, [](Manifest& m) { m.name = "\u3000"; },
       "plugin_name_invalid"},
      {"60 chars with leading spaces", K::Voice,
       [](Manifest& m) { m.name = "  " + repeat("名", 58); }, ""},
      {"61 chars", K::Voice, [](Manifest& m) { m.name = repeat("a", 61); },
       "plugin_name_invalid"},
      {"NUL in name", K::Voice, [](Manifest& m) { m.name = std::string("a\0b", 3); },
       "plugin_name_invalid"},
      {"empty version", K::Voice, [](Manifest& m) { m.version = ""; }, "plugin_version_invalid"},
      {"33-byte version", K::Voice, [](Manifest& m) { m.version = repeat("1", 33); },
       "plugin_version_invalid"},
      {"version with space", K::Voice, [](Manifest& m) { m.version = "1 0"; },
       "plugin_version_invalid"},
      {"version 1.0+build-2", K::Voice, [](Manifest& m) { m.version = "1.0+build-2"; }, ""},
      {"61-char author", K::Voice, [](Manifest& m) { m.author = repeat("é", 61); },
       "plugin_text_invalid"},
      {"301-char description", K::Voice, [](Manifest& m) { m.description = repeat("x", 301); },
       "plugin_text_invalid"},
      {"companion missing", K::Companion, [](Manifest& m) { m.companion.reset(); },
       "plugin_companion_missing"},
      {"entry climbing out", K::Companion, [](Manifest& m) { m.companion->entry = "../x.html"; },
       "plugin_entry_invalid"},
      {"32 by 1024", K::Companion,
       [](Manifest& m) { m.companion->width = 32; m.companion->height = 1024; }, ""},
      {"width 31", K::Companion, [](Manifest& m) { m.companion->width = 31; },
       "plugin_window_size_invalid"},
      {"height 1025", K::Companion, [](Manifest& m) { m.companion->height = 1025; },
       "plugin_window_size_invalid"},
      {"companion with theme and menu", K::Companion,
       [](Manifest& m) { m.theme = Theme{}; m.menu = Menu{}; }, "plugin_kind_mismatch"},
      {"theme missing", K::Theme, [](Manifest& m) { m.theme.reset(); }, "plugin_theme_missing"},
      {"base Classic", K::Theme, theme([](Theme& t) { t.base = "Classic"; }),
       "plugin_theme_base_invalid"},
      {"base velmor", K::Theme, theme([](Theme& t) { t.base = "velmor"; }), ""},
      {"3, 6 and 8 digits", K::Theme,
       theme([](Theme& t) {
         t.vars = {{"--bg", "#abc"}, {"--panel-2", "#A1b2C3"}, {"--btn-fg", "#00112233"}};
       }),
       ""},
      {"4 digits", K::Theme, theme([](Theme& t) { t.vars = {{"--bg", "#abcd"}}; }),
       "plugin_theme_colour_invalid"},
      {"5 digits", K::Theme, theme([](Theme& t) { t.vars = {{"--bg", "#abcde"}}; }),
       "plugin_theme_colour_invalid"},
      {"no #", K::Theme, theme([](Theme& t) { t.vars = {{"--bg", "abc"}}; }),
       "plugin_theme_colour_invalid"},
      {"# alone", K::Theme, theme([](Theme& t) { t.vars = {{"--bg", "#"}}; }),
       "plugin_theme_colour_invalid"},
      {"variable in capitals", K::Theme, theme([](Theme& t) { t.vars = {{"--BG", "#abc"}}; }),
       "plugin_theme_colour_invalid"},
      {"background absolute", K::Theme, theme([](Theme& t) { t.background = "/etc/passwd"; }),
       "plugin_background_invalid"},
      {"tint 100", K::Theme, theme([](Theme& t) { t.tint = 100; }), ""},
      {"tint 101", K::Theme, theme([](Theme& t) { t.tint = 101; }), "plugin_theme_tint_invalid"},
      {"voice with a theme", K::Voice, [](Manifest& m) { m.theme = Theme{}; },
       "plugin_kind_mismatch"},
      {"connector missing", K::Connector, [](Manifest& m) { m.connector.reset(); },
       "connector_invalid"},
      {"http 2048-byte URL", K::Connector,
       connector([&](Connector& c) {
         http(c);
         c.url = "https://" + repeat("a", 2040);
       }),
       ""},
      {"http 2049-byte URL", K::Connector,
       connector([&](Connector& c) {
         http(c);
         c.url = "https://" + repeat("a", 2041);
       }),
       "connector_invalid"},
      {"http plain scheme", K::Connector,
       connector([&](Connector& c) {
         http(c);
         c.url = "http://tools.example/mcp";
       }),
       "connector_invalid"},
      {"http URL with a space", K::Connector,
       connector([&](Connector& c) {
         http(c);
         c.url = "https://tools.example/a b";
       }),
       "connector_invalid"},
      {"http with args", K::Connector,
       connector([&](Connector& c) {
         http(c);
         c.args = {"-v"};
       }),
       "connector_invalid"},
      {"builtin: alone", K::Connector,
       connector([](Connector& c) { c = Connector{"builtin", std::nullopt, "builtin:", {}, {}}; }),
       "connector_invalid"},
      {"stdio 64 args", K::Connector,
       connector([](Connector& c) { c.args.assign(64, "a"); }), ""},
      {"stdio 65 args", K::Connector,
       connector([](Connector& c) { c.args.assign(65, "a"); }), "connector_invalid"},
      {"argument of 1025 bytes", K::Connector,
       connector([](Connector& c) { c.args = {repeat("a", 1025)}; }), "connector_invalid"},
      {"header Authorization", K::Connector,
       connector([&](Connector& c) {
         http(c);
         c.secrets = {{"token", "Token", "Authorization", std::nullopt, "Bearer "}};
       }),
       ""},
      {"header CONTENT-type", K::Connector,
       connector([&](Connector& c) {
         http(c);
         c.secrets = {{"token", "", "CONTENT-type", std::nullopt, std::nullopt}};
       }),
       "connector_invalid"},
      {"header on stdio", K::Connector,
       connector([](Connector& c) {
         c.secrets = {{"token", "", "Authorization", std::nullopt, std::nullopt}};
       }),
       "connector_invalid"},
      {"env on http", K::Connector,
       connector([&](Connector& c) {
         http(c);
         c.secrets = {{"token", "", std::nullopt, "TOKEN", std::nullopt}};
       }),
       "connector_invalid"},
      {"env in lower case", K::Connector,
       connector([](Connector& c) {
         c.secrets = {{"token", "", std::nullopt, "token", std::nullopt}};
       }),
       "connector_invalid"},
      {"secret name with capital", K::Connector,
       connector([](Connector& c) {
         c.secrets = {{"Token", "", std::nullopt, "TOKEN", std::nullopt}};
       }),
       "connector_invalid"},
      {"nine secrets", K::Connector,
       connector([](Connector& c) {
         c.secrets.assign(9, ConnectorSecret{"t", "", std::nullopt, "T", std::nullopt});
       }),
       "connector_invalid"},
      {"menu missing", K::Menu, [](Manifest& m) { m.menu.reset(); }, "plugin_menu_missing"},
      {"12 items", K::Menu, [](Manifest& m) { m.menu->items.assign(12, {"a", "b"}); }, ""},
      {"13 items", K::Menu, [](Manifest& m) { m.menu->items.assign(13, {"a", "b"}); },
       "plugin_menu_invalid"},
      {"no items", K::Menu, [](Manifest& m) { m.menu->items.clear(); }, "plugin_menu_invalid"},
      {"24 Chinese characters", K::Menu,
       [](Manifest& m) { m.menu->items = {{repeat("总", 24), "x"}}; }, ""},
      {"label with a tab", K::Menu, [](Manifest& m) { m.menu->items = {{"a\tb", "x"}}; },
       "plugin_menu_invalid"},
      {"task of several lines", K::Menu,
       [](Manifest& m) { m.menu->items = {{"a", "one\ntwo\nthree"}}; }, ""},
      {"blank task", K::Menu, [](Manifest& m) { m.menu->items = {{"a", " \n"}}; },
       "plugin_menu_invalid"},
      {"remote control under another id, no part", K::RemoteControl,
       [](Manifest& m) { m.id = "team.remote"; m.remote_control.reset(); }, "plugin_id_invalid"},
      {"remote control part missing", K::RemoteControl,
       [](Manifest& m) { m.remote_control.reset(); }, "plugin_remote_control_missing"},
      {"remote control mode", K::RemoteControl,
       [](Manifest& m) { m.remote_control->mode = "builtin_e2e_v2"; },
       "plugin_remote_control_invalid"},
      {"surface missing", K::Surface, [](Manifest& m) { m.surface.reset(); },
       "plugin_surface_missing"},
      {"window opacity 19", K::Surface, [](Manifest& m) { m.surface->window_opacity = 19; },
       "plugin_surface_invalid"},
      {"window opacity 20, opacity 0", K::Surface,
       [](Manifest& m) { m.surface->window_opacity = 20; m.surface->opacity = 0; }, ""},
      {"idle opacity 101", K::Surface, [](Manifest& m) { m.surface->idle_opacity = 101; },
       "plugin_surface_invalid"},
  };
  for (const Row& row : rows) {
    Manifest m = manifest_of(row.kind);
    row.change(m);
    const auto verdict = validate_manifest(m);
    EXPECT_EQ(verdict.value_or(""), row.code)
        << row.what << " (" << json::Codec<PluginKind>::name(row.kind) << ")";
  }
}

TEST(TextPredicates, Limits) {
  EXPECT_TRUE(is_identifier(repeat("a", 128)));
  EXPECT_FALSE(is_identifier(repeat("a", 129)));
  EXPECT_TRUE(is_identifier("Ab_9-"));
  EXPECT_FALSE(is_identifier(""));
  EXPECT_FALSE(is_identifier("a.b"));
  EXPECT_TRUE(path_like_chars("a/b:c_d-e.f"));
  EXPECT_FALSE(path_like_chars("a b"));
  EXPECT_TRUE(within_300_chars(repeat("好", 300)));
  EXPECT_FALSE(within_300_chars(repeat("好", 301)));
  const std::vector<std::string> fine = {"", repeat("a", 1024)};
  const std::vector<std::string> control = {"a\x7f"};
  const std::vector<std::string> c1 = {"a\u0085"};
  EXPECT_TRUE(texts_within_limits(fine));
  EXPECT_FALSE(texts_within_limits(control));
  EXPECT_FALSE(texts_within_limits(c1));
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
