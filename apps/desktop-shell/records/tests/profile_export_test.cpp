#include "desktop-shell/records/profile_export.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "desktop-shell/records/tests/shown.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;

const std::string kEntryKeys =
    "one of `id`, `name`, `version`, `author`, `description`, `kind`, `enabled`, `theme`, "
    "`surface`, `menu`, "
    "`remote_control`, `connector`";

ExportedPluginEntry entry(std::string id, std::string name, PluginKind kind) {
  ExportedPluginEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.version = "1.0.0";
  e.kind = kind;
  return e;
}

ExportedPluginEntry remote_control_entry() {
  ExportedPluginEntry e = entry("vaxo.remote-control", "", PluginKind::RemoteControl);
  e.remote_control = RemoteControlPlugin{"builtin_e2e_v1"};
  return e;
}

TEST(ProfileExport, WritesTheRemoteControlProfileLineForLine) {
  PluginProfileExport p{1, 1700000000123, {}, {remote_control_entry()}};
  EXPECT_EQ(encode_profile_export(p),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"exported_at_ms\": 1700000000123,\n"
            "  \"sources\": [],\n"
            "  \"installed\": [\n"
            "    {\n"
            "      \"id\": \"vaxo.remote-control\",\n"
            "      \"name\": \"\",\n"
            "      \"version\": \"1.0.0\",\n"
            "      \"author\": \"\",\n"
            "      \"description\": \"\",\n"
            "      \"kind\": \"remote_control\",\n"
            "      \"remote_control\": {\n"
            "        \"mode\": \"builtin_e2e_v1\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ProfileExport, SourcesSitTwoLevelsDeep) {
  PluginProfileExport p{1, 0, {{"a", "A", "https://a", "K"}}, {}};
  EXPECT_EQ(encode_profile_export(p),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"exported_at_ms\": 0,\n"
            "  \"sources\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"A\",\n"
            "      \"url\": \"https://a\",\n"
            "      \"public_key_b64\": \"K\"\n"
            "    }\n"
            "  ],\n"
            "  \"installed\": []\n"
            "}");
}

// Every combination of present and absent entry members reads back equal from the pretty text.
TEST(ProfileExport, WrittenTextDecodesToItselfForEveryCombinationOfMembers) {
  ExportedPluginEntry full{"p.id",
                           "名字",
                           "2.0",
                           "a",
                           "d\t\"",
                           PluginKind::Connector,
                           false,
                           Theme{"classic", {{"--bg", "#000"}}, std::nullopt, 100, std::nullopt},
                           SurfaceSpec{SurfaceMaterial::None, SurfaceChrome::Standard, 1, 2, 3,
                                       false, false, false, true},
                           Menu{{{"l", "t"}}},
                           RemoteControlPlugin{"m"},
                           Connector{"stdio",
                                     std::nullopt,
                                     "npx",
                                     {"-y", "server"},
                                     {{"k", "K", std::nullopt, "K", std::nullopt}}}};
  for (unsigned mask = 0; mask < 64; ++mask) {
    SCOPED_TRACE(mask);
    ExportedPluginEntry e = full;
    if (!(mask & 1)) e.enabled.reset();
    if (!(mask & 2)) e.theme.reset();
    if (!(mask & 4)) e.surface.reset();
    if (!(mask & 8)) e.menu.reset();
    if (!(mask & 16)) e.remote_control.reset();
    if (!(mask & 32)) e.connector.reset();
    PluginProfileExport p{
        1, UINT64_MAX, {{"s", "S", "https://s", std::nullopt}}, {e, remote_control_entry()}};
    const std::string text = encode_profile_export(p);
    EXPECT_EQ(text.find("null") != std::string::npos,
              e.theme.has_value());  // only a theme writes null
    auto back = decode_profile_export(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, p);
  }
}

TEST(ProfileExport, ReadsByTheRecordsRules) {
  const Case cases[] = {
      {"plugin-profile-export", "[1, 1700000000000]",
       R"({"schema":1,"exported_at_ms":1700000000000,"sources":[],"installed":[]})"},
      {"plugin-profile-export", R"({"exported_at_ms":5,"schema":2})",
       R"({"schema":2,"exported_at_ms":5,"sources":[],"installed":[]})"},
      {"plugin-profile-export", R"({"schema":1})",
       "refused: missing field `exported_at_ms` at line 1 column 12"},
      {"plugin-profile-export", R"({"schema":-1,"exported_at_ms":0})",
       "refused: invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {"plugin-profile-export", R"({"schema":1,"exported_at_ms":0,"comment":""})",
       "refused: unknown field `comment`, expected one of `schema`, `exported_at_ms`, `sources`, "
       "`installed` at "
       "line 1 column 40"},
      {"plugin-profile-export", "[1]",
       "refused: invalid length 1, expected struct PluginProfileExport with 4 elements at line 1 "
       "column 3"},
      {"plugin-profile-export", "[1,0,[],[],1]",
       "refused: trailing characters at line 1 column 12"},
      {"plugin-profile-export", R"({"schema":1,"exported_at_ms":0,"installed":{}})",
       "refused: invalid type: map, expected a sequence at line 1 column 43"},
      {"plugin-profile-export", R"({"schema":1,"exported_at_ms":0,"sources":[{"id":"a"}]})",
       "refused: missing field `name` at line 1 column 52"},
      {"plugin-profile-export", "\"x\"",
       R"(refused: invalid type: string "x", expected struct PluginProfileExport at line 1 column 3)"},
      // Entries.
      {"exported-plugin-entry",
       R"({"id":"a","name":"b","version":"c","kind":"menu","companion":null})",
       "refused: unknown field `companion`, expected " + kEntryKeys + " at line 1 column 60"},
      {"exported-plugin-entry", R"({"schema":1})",
       "refused: unknown field `schema`, expected " + kEntryKeys + " at line 1 column 9"},
      {"exported-plugin-entry", R"({"id":"a","version":"c"})",
       "refused: missing field `name` at line 1 column 24"},
      {"exported-plugin-entry",
       R"({"id":"a","name":"b","version":"c","kind":{"theme":null},"enabled":null,"theme":null})",
       R"({"id":"a","name":"b","version":"c","author":"","description":"","kind":"theme","enabled":null,)"
       R"("theme":null,"surface":null,"menu":null,"remote_control":null,"connector":null})"},
      {"exported-plugin-entry",
       R"({"id":"a","name":"b","version":"c","kind":"theme","enabled":null,"theme":null})",
       "{\n"
       "  \"id\": \"a\",\n"
       "  \"name\": \"b\",\n"
       "  \"version\": \"c\",\n"
       "  \"author\": \"\",\n"
       "  \"description\": \"\",\n"
       "  \"kind\": \"theme\"\n"
       "}",
       Output::written},
      {"exported-plugin-entry",
       R"({"id":"a","name":"b","version":"c","kind":"menu","author":null})",
       "refused: invalid type: null, expected a string at line 1 column 62"},
      {"exported-plugin-entry", R"(["a","b","c","","","connector",true])",
       R"({"id":"a","name":"b","version":"c","author":"","description":"","kind":"connector","enabled":true,)"
       R"("theme":null,"surface":null,"menu":null,"remote_control":null,"connector":null})"},
      {"exported-plugin-entry", R"(["a","b","c",""])",
       "refused: invalid length 5, expected struct ExportedPluginEntry with 12 elements at line 1 "
       "column 16"},
      {"exported-plugin-entry", R"(["a","b"])",
       "refused: invalid length 2, expected struct ExportedPluginEntry with 12 elements at line 1 "
       "column 9"},
      {"exported-plugin-entry", R"(["a","b","c","","","menu",null,null,null,null,null,null,0])",
       "refused: trailing characters at line 1 column 57"},
      {"exported-plugin-entry", "true",
       "refused: invalid type: boolean `true`, expected struct ExportedPluginEntry at line 1 "
       "column 4"},
  };
  testing::expect_shown(cases);
}

TEST(ProfileExport, PageValueSortsKeys) {
  ExportedPluginEntry e = entry("c.id", "C", PluginKind::Connector);
  e.enabled = true;
  e.connector = Connector{
      "http", "https://c", std::nullopt, {}, {{"k", "", "X-K", std::nullopt, std::nullopt}}};
  ExportedPluginEntry t = entry("t.id", "T", PluginKind::Theme);
  t.theme = Theme{"classic", {{"--ink", "#1"}, {"--bg", "#2"}}, std::nullopt, 5, std::nullopt};
  PluginProfileExport p{1, 9, {{"s", "S", "https://s", std::nullopt}}, {e, t}};
  EXPECT_EQ(
      profile_export_to_json(p).dump(),
      R"({"exported_at_ms":9,"installed":[)"
      R"({"author":"","connector":{"args":[],"secrets":[{"header":"X-K","label":"","name":"k"}],)"
      R"("transport":"http","url":"https://c"},"description":"","enabled":true,"id":"c.id","kind":"connector",)"
      R"("name":"C","version":"1.0.0"},)"
      R"({"author":"","description":"","id":"t.id","kind":"theme","name":"T",)"
      R"("theme":{"background":null,"base":"classic","blur":null,"tint":5,"vars":{"--bg":"#2","--ink":"#1"}},)"
      R"("version":"1.0.0"}],"schema":1,"sources":[{"id":"s","name":"S","url":"https://s"}]})");
}

TEST(ProfileExport, ImportSummaryAndStringMapsArePageValues) {
  ProfileImportSummary s{{"a", "b"}, {"b"}, {"z"}, 2};
  EXPECT_EQ(
      import_result_to_json(s).dump(),
      R"({"installed_ids":["a","b"],"needs_secrets_ids":["b"],"skipped_ids":["z"],"sources_added":2})");
  EXPECT_EQ(import_result_to_json({}).dump(),
            R"({"installed_ids":[],"needs_secrets_ids":[],"skipped_ids":[],"sources_added":0})");
  EXPECT_EQ(string_map_to_json({{"b", "2"}, {"a", "1"}}).dump(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(string_map_to_json({}).dump(), "{}");
}

}  // namespace
}  // namespace kesu::desktop_shell
