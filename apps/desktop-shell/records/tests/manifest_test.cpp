#include "desktop-shell/records/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop-shell/records/tests/shown.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

Manifest voice() {
  Manifest m;
  m.schema = 1;
  m.id = "vaxo.voice";
  m.name = "Voice";
  m.version = "1.0.0";
  m.kind = PluginKind::Voice;
  return m;
}

// A manifest carrying every part member, each with values that differ from the defaults.
Manifest every_part() {
  Manifest m = voice();
  m.author = "作者";
  m.description = "all parts";
  m.companion = Companion{"pages/orb.html", 320, 240, CompanionShape::Rect};
  m.theme = Theme{"classic", {{"--bg", "#fff"}, {"--ink", "#000000"}}, "bg.png", 40, 0};
  m.surface = SurfaceSpec{
      SurfaceMaterial::Mica, SurfaceChrome::Floating, 80, 90, 30, false, true, true, false};
  m.connector =
      Connector{"http",
                "https://tools.example/mcp",
                std::nullopt,
                {},
                {ConnectorSecret{"api_key", "API key", "X-Api-Key", std::nullopt, "Bearer "}}};
  m.menu = Menu{{MenuEntry{"总结", "Summarise the page"}, MenuEntry{"b", "c"}}};
  m.remote_control = RemoteControlPlugin{"builtin_e2e_v1"};
  return m;
}

TEST(Manifest, WritesTheVoiceManifestAsNineLines) {
  EXPECT_EQ(encode_manifest(voice()),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"id\": \"vaxo.voice\",\n"
            "  \"name\": \"Voice\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"author\": \"\",\n"
            "  \"description\": \"\",\n"
            "  \"kind\": \"voice\"\n"
            "}");
}

TEST(Manifest, WritesAPartMemberNestedOnTheKeysLine) {
  Manifest m = voice();
  m.kind = PluginKind::Companion;
  m.companion = Companion{"index.html", 64, 1024, CompanionShape::Ellipse};
  EXPECT_EQ(encode_manifest(m),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"id\": \"vaxo.voice\",\n"
            "  \"name\": \"Voice\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"author\": \"\",\n"
            "  \"description\": \"\",\n"
            "  \"kind\": \"companion\",\n"
            "  \"companion\": {\n"
            "    \"entry\": \"index.html\",\n"
            "    \"width\": 64,\n"
            "    \"height\": 1024,\n"
            "    \"shape\": \"ellipse\"\n"
            "  }\n"
            "}");
}

// Every combination of present and absent part members: the text decodes to the record written,
// leaves absent members out (never null) and writes back to the same bytes.
TEST(Manifest, WrittenTextDecodesToItselfForEveryCombinationOfParts) {
  const Manifest full = every_part();
  for (unsigned mask = 0; mask < 64; ++mask) {
    SCOPED_TRACE(mask);
    Manifest m = full;
    if (!(mask & 1)) m.companion.reset();
    if (!(mask & 2)) m.theme.reset();
    if (!(mask & 4)) m.surface.reset();
    if (!(mask & 8)) m.connector.reset();
    if (!(mask & 16)) m.menu.reset();
    if (!(mask & 32)) m.remote_control.reset();
    const std::string text = encode_manifest(m);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("\"companion\"") != std::string::npos, m.companion.has_value());
    EXPECT_EQ(text.find("\"remote_control\"") != std::string::npos, m.remote_control.has_value());
    auto back = decode_manifest(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m);
    EXPECT_EQ(encode_manifest(*back), text);
  }
}

TEST(Manifest, TextsKeepQuotesBackslashesTabsAndChineseCharacters) {
  Manifest m = voice();
  m.description = "say \"hi\" \\ then\ttab 中";
  const std::string text = encode_manifest(m);
  EXPECT_NE(text.find(R"("description": "say \"hi\" \\ then\ttab 中")"), std::string::npos) << text;
  auto back = decode_manifest(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->description, m.description);
}

TEST(Manifest, KindIsItsStringAsAPageValue) {
  EXPECT_EQ(plugin_kind_to_json(PluginKind::RemoteControl).dump(), "\"remote_control\"");
  EXPECT_EQ(plugin_kind_to_json(PluginKind::Surface).dump(), "\"surface\"");
}

const std::string kVoiceShown =
    R"({"schema":1,"id":"v","name":"V","version":"1","author":"","description":"","kind":"voice",)"
    R"("companion":null,"theme":null,"surface":null,"connector":null,"menu":null,"remote_control":null})";
const std::string kMenuShown =
    R"({"schema":1,"id":"v","name":"V","version":"1","author":"","description":"","kind":"menu",)"
    R"("companion":null,"theme":null,"surface":null,"connector":null,"menu":null,"remote_control":null})";

TEST(Manifest, ReadsByTheRecordsRules) {
  const Case cases[] = {
      // Author and description default to empty texts; a part member given as null is absent.
      {"manifest", R"({"schema":1,"id":"v","name":"V","version":"1","kind":"voice"})", kVoiceShown},
      {"manifest",
       R"({"kind":"voice","companion":null,"version":"1","name":"V","id":"v","schema":1})",
       kVoiceShown},
      {"manifest",
       " \t\r\n{\"schema\":1,\"id\":\"v\",\"name\":\"V\",\"version\":\"1\",\"kind\":\"voice\"} \n",
       kVoiceShown},
      {"manifest", R"({"schema":1,"id":"v","name":"V","version":"1","kind":"voice","author":null})",
       "refused: invalid type: null, expected a string at line 1 column 74"},
      // Unknown and repeated keys.
      {"manifest", R"({"schema":1,"id":"v","name":"V","version":"1","kind":"voice","extra":0})",
       "refused: unknown field `extra`, expected one of `schema`, `id`, `name`, `version`, "
       "`author`, "
       "`description`, `kind`, `companion`, `theme`, `surface`, `connector`, `menu`, "
       "`remote_control` "
       "at line 1 column 68"},
      {"manifest", R"({"schema":1,"id":"v","name":"V","name":"V","version":"1","kind":"voice"})",
       "refused: duplicate field `name` at line 1 column 38"},
      // The first missing member in declaration order is named.
      {"manifest", R"({"schema":1,"name":"V","version":"1"})",
       "refused: missing field `id` at line 1 column 37"},
      // Schema: an unsigned 32-bit integer only.
      {"manifest", R"({"schema":1.0,"id":"v","name":"V","version":"1","kind":"voice"})",
       "refused: invalid type: floating point `1`, expected u32 at line 1 column 13"},
      {"manifest", R"({"schema":"1","id":"v","name":"V","version":"1","kind":"voice"})",
       R"(refused: invalid type: string "1", expected u32 at line 1 column 13)"},
      {"manifest", R"({"schema":-1,"id":"v","name":"V","version":"1","kind":"voice"})",
       "refused: invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {"manifest", R"({"schema":4294967296,"id":"v","name":"V","version":"1","kind":"voice"})",
       "refused: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {"manifest", R"([4294967295,"v","V","1","","","voice"])",
       R"({"schema":4294967295,"id":"v","name":"V","version":"1","author":"","description":"","kind":"voice",)"
       R"("companion":null,"theme":null,"surface":null,"connector":null,"menu":null,"remote_control":null})"},
      // Kinds: exact names, or a one-key object whose value is null.
      {"manifest", R"({"schema":1,"id":"v","name":"V","version":"1","kind":"Menu"})",
       "refused: unknown variant `Menu`, expected one of `companion`, `theme`, `voice`, "
       "`connector`, "
       "`menu`, `remote_control`, `surface` at line 1 column 59"},
      {"manifest", R"({"schema":1,"id":"v","name":"V","version":"1","kind":{"menu":null}})",
       kMenuShown},
      {"manifest", R"({"schema":1,"id":"v","name":"V","version":"1","kind":{"menu":{}}})",
       "refused: invalid type: map, expected unit at line 1 column 61"},
      // The array form: at least the seven members up to `kind`, at most thirteen.
      {"manifest", R"([1,"v","V","1","","","voice"])", kVoiceShown},
      {"manifest", R"([1,"v","V","1","","","voice",null,null,null,null,null,null])", kVoiceShown},
      {"manifest", R"([1,"v","V","1"])",
       "refused: invalid length 6, expected struct Manifest with 13 elements at line 1 column 15"},
      {"manifest", R"([1,"v","V","1",""])",
       "refused: invalid length 6, expected struct Manifest with 13 elements at line 1 column 18"},
      {"manifest", R"([1,"v","V"])",
       "refused: invalid length 3, expected struct Manifest with 13 elements at line 1 column 11"},
      {"manifest", "[]",
       "refused: invalid length 0, expected struct Manifest with 13 elements at line 1 column 2"},
      {"manifest", R"([1,"v","V","1","","","voice",null,null,null,null,null,null,1])",
       "refused: trailing characters at line 1 column 60"},
      // Whole-input rules.
      {"manifest", "", "refused: EOF while parsing a value at line 1 column 0"},
      {"manifest", " \n", "refused: EOF while parsing a value at line 2 column 0"},
      {"manifest", "\xEF\xBB\xBF{}", "refused: expected value at line 1 column 1"},
      {"manifest", "null",
       "refused: invalid type: null, expected struct Manifest at line 1 column 4"},
      {"manifest", R"([1,"v","V","1","","","voice"] x)",
       "refused: trailing characters at line 1 column 31"},
  };
  testing::expect_shown(cases);
}

}  // namespace
}  // namespace kesu::desktop_shell
