// Plugin profiles: exporting a plugins folder, importing the text into another (or the same one
// emptied), and the checks that refuse a profile before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/market.h"
#include "desktop-shell/plugins/profile.h"
#include "desktop-shell/plugins/tests/manifests.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using kesu::testing::names_in;
using kesu::testing::read_bytes;
using testing::lay_out;
using testing::manifest_of;
using testing::put_file;
using Ids = std::vector<std::string>;

const ConnectorSecret kKey{"key", "Key", std::nullopt, "KEY", std::nullopt};

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(plugins_); }
  // One plugin of each kind, the connectors "c.on" (switched on), "c.off" and "c.secret" (on,
  // with a declared secret and its sealed file).
  void lay_out_all() {
    Manifest theme = manifest_of(PluginKind::Theme, "t.look", "Look");
    theme.theme->background = "bg.png";
    lay_out(plugins_, theme);
    put_file(plugins_ / "t.look/bg.png", "png");
    lay_out(plugins_, manifest_of(PluginKind::Companion, "p.pal", "Pal"));
    lay_out(plugins_, manifest_of(PluginKind::Voice, "v.voice", "Voice"));
    lay_out(plugins_, manifest_of(PluginKind::Connector, "c.on", "On"));
    lay_out(plugins_, manifest_of(PluginKind::Connector, "c.off", "Off"));
    Manifest secret = manifest_of(PluginKind::Connector, "c.secret", "Secret");
    secret.connector->secrets = {kKey};
    lay_out(plugins_, secret);
    put_file(plugins_ / "c.secret/connector-secrets.bin", "sealed");
    lay_out(plugins_, manifest_of(PluginKind::Menu, "m.menu", "Menu"));
    lay_out(plugins_, manifest_of(PluginKind::RemoteControl, "", "Remote"));
    lay_out(plugins_, manifest_of(PluginKind::Surface, "s.glass", "Glass"));
    Choice choice;
    choice.connectors = {"c.on", "c.secret"};
    ASSERT_TRUE(save_choice(plugins_, choice));
  }
  std::string import(std::string_view text) {
    auto summary = import_profile(plugins_, profile_, text);
    if (!summary) return summary.error();
    return import_result_to_json(*summary).dump();
  }
  // Every file under the scratch folder with its bytes, to show that nothing changed.
  std::string disk() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(scratch_.root())) {
      all += e.path().native() + "\n";
      if (e.is_regular_file()) all += read_bytes(e.path()) + "\n";
    }
    return all;
  }

  kesu::testing::ScratchDir scratch_;
  fs::path plugins_ = scratch_ / "Vaxo2/plugins";
  fs::path profile_ = scratch_ / "Vaxo2/dev";
};

TEST_F(Profiles, ExportRemoveImport) {
  lay_out_all();
  ASSERT_TRUE(save_market_sources(profile_, {{"m.one", "One", "https://one.example/", "a2V5"}}));
  const PluginProfileExport exported = collect_profile_export(plugins_, profile_);
  Ids ids;
  for (const auto& e : exported.installed) ids.push_back(e.id);
  ASSERT_EQ(ids, (Ids{"s.glass", "t.look", "m.menu", "c.off", "c.on", "vaxo.remote-control",
                      "c.secret"}));  // by name; companions and voices left out
  EXPECT_EQ(exported.schema, 1u);
  EXPECT_EQ(exported.sources.size(), 1u);
  EXPECT_FALSE(exported.installed[1].theme->background);
  EXPECT_EQ(exported.installed[3].enabled, false);
  EXPECT_EQ(exported.installed[4].enabled, true);
  EXPECT_FALSE(exported.installed[1].enabled);
  EXPECT_EQ(exported.installed[6].connector->secrets, std::vector<ConnectorSecret>{kKey});
  const std::string text = encode_profile_export(exported);
  EXPECT_EQ(text.find("sealed"), std::string::npos);

  for (const auto& plugin : list_installed_plugins(plugins_)) {
    ASSERT_TRUE(remove_plugin(plugins_, plugin.manifest.id));
  }
  EXPECT_EQ(
      import(text),
      R"({"installed_ids":["s.glass","t.look","m.menu","c.off","c.on",)"
      R"("vaxo.remote-control","c.secret"],"needs_secrets_ids":["c.secret"],"skipped_ids":[],)"
      R"("sources_added":0})");
  EXPECT_EQ(load_choice(plugins_).connectors, Ids{});  // every connector off
  EXPECT_FALSE(fs::exists(plugins_ / "c.secret/connector-secrets.bin"));
  EXPECT_EQ(collect_profile_export(plugins_, profile_).installed.size(), 7u);
}

// A profile switches nothing on: a connector that was on and is imported again goes off.
TEST_F(Profiles, ImportedConnectorsAreOff) {
  lay_out(plugins_, manifest_of(PluginKind::Connector, "c.on", "On"));
  ASSERT_TRUE(set_connector_enabled(plugins_, "c.on", true));
  const std::string text = R"({"schema":1,"exported_at_ms":1,"installed":[
    {"id":"c.on","name":"On","version":"","kind":"connector","enabled":true,
     "connector":{"transport":"stdio","command":"server","args":["a"]}},
    {"id":"c.new","name":"New","version":"2","kind":"connector",
     "connector":{"transport":"http","url":"https://tools.example/"}},
    {"id":"p.pal","name":"Pal","version":"","kind":"companion"}]})";
  // When the old folder is set aside for the imported one, the choice no longer lists it.
  bool listed_while_replaced = false;
  file_seam::ScopedFault watch([&](file_seam::Step step, const fs::path& path) {
    if (step == file_seam::Step::rename && path.filename() == "c.on") {
      const Ids on = load_choice(plugins_).connectors;
      listed_while_replaced = std::find(on.begin(), on.end(), "c.on") != on.end();
    }
    return 0;
  });
  EXPECT_EQ(import(text),
            R"({"installed_ids":["c.on","c.new"],"needs_secrets_ids":[],"skipped_ids":["p.pal"],)"
            R"("sources_added":0})");
  EXPECT_EQ(load_choice(plugins_).connectors, Ids{});
  auto on = find_installed_plugin(plugins_, "c.on");
  EXPECT_EQ(on->manifest.connector->args, Ids{"a"});
  EXPECT_FALSE(listed_while_replaced);
  EXPECT_EQ(on->manifest.version, "1.0.0");
  EXPECT_EQ(on->manifest.description, "server a");
  EXPECT_FALSE(fs::exists(plugins_ / "p.pal"));
}

TEST_F(Profiles, RefusedProfilesWriteNothing) {
  lay_out_all();
  ASSERT_TRUE(save_market_sources(profile_, {{"m.one", "One", "https://one.example/", {}}}));
  const std::string before = disk();
  auto with = [](std::string entries) {
    return R"({"schema":1,"exported_at_ms":5,"installed":[)" + entries + "]}";
  };
  auto entry = [](std::string id, std::string rest) {
    return R"({"id":")" + id + R"(","name":"N","version":"1.0",)" + rest + "}";
  };
  std::string companions;
  for (int i = 0; i < 65; ++i) {
    companions += (i ? "," : "") + entry("p" + std::to_string(i), R"("kind":"companion")");
  }
  std::string source_list;
  for (int i = 0; i < 16; ++i) {
    source_list += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) +
                   R"(","name":"S","url":"https://s.example/"})";
  }
  const std::string menu = R"("kind":"menu","menu":{"items":[{"label":"L","task":"T"}]})";
  struct Row {
    std::string text;
    const char* code;
  } rows[] = {
      {"", "profile_invalid"},
      {with("") + std::string(262145 - with("").size(), ' '), "profile_invalid"},
      {with(entry("a.b", R"("kind":"menu","menu":{"items":[{"label":"L\u0000","task":"T"}]})")),
       "plugin_menu_invalid"},
      {with("") + std::string(1, '\0'), "profile_invalid"},
      {with("") + " x", "profile_invalid"},
      {R"({"schema":2,"exported_at_ms":5})", "profile_schema_unsupported"},
      {R"({"exported_at_ms":5})", "profile_invalid"},
      {R"({"schema":1})", "profile_invalid"},
      {with(companions), "profile_invalid"},
      {with(entry("a.b", menu) + "," + entry("a.b", menu)), "plugin_id_invalid"},
      {with(entry("A.b", menu)), "plugin_id_invalid"},
      {with(R"({"id":"a.b","name":"  ","version":"",)" + menu + "}"), "profile_invalid"},
      {with(R"({"id":"a.b","name":")" + std::string(61, 'n') + R"(","version":"",)" + menu + "}"),
       "profile_invalid"},
      {with(R"({"id":"a.b","name":"N","author":"\u0000","version":"",)" + menu + "}"),
       "profile_invalid"},
      {with(R"({"id":"a.b","name":"N","version":")" + std::string(33, '1') + R"(",)" + menu + "}"),
       "plugin_version_invalid"},
      {with(entry("a.b", R"("kind":"companion","theme":{})")), "plugin_kind_mismatch"},
      {with(entry("a.b", menu + R"(,"surface":{})")), "plugin_kind_mismatch"},
      {with(entry("a.b", R"("kind":"theme","theme":{"background":"bg.png"})")),
       "plugin_background_invalid"},
      {with(entry("a.b", R"("kind":"theme")")), "plugin_theme_missing"},
      {with(entry("a.b", R"("kind":"menu")")), "plugin_menu_missing"},
      {with(entry("a.b", R"("kind":"connector")")), "connector_invalid"},
      {with(entry("a.b", R"("kind":"surface","surface":{"window_opacity":19})")),
       "plugin_surface_invalid"},
      {with(entry("a.b", R"("kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"})")),
       "plugin_id_invalid"},
      {with(entry("vaxo.remote-control",
                  R"("kind":"remote_control","remote_control":{"mode":"x"})")),
       "plugin_remote_control_invalid"},
      {with(entry("vaxo.remote-control", R"("kind":"remote_control")")),
       "plugin_remote_control_missing"},
      // The menu is fine; the entry after it is not: nothing at all is written.
      {with(entry("a.ok", menu) + "," + entry("a.bad", R"("kind":"theme")")),
       "plugin_theme_missing"},
      {R"({"schema":1,"exported_at_ms":5,"sources":[{"id":"n","name":"N","url":"https://n.example/"},
          {"id":"n","name":"N","url":"https://n.example/"}]})",
       "market_source_duplicate_id"},
      {R"({"schema":1,"exported_at_ms":5,"sources":[)" + source_list + "]}",
       "market_sources_too_many"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 160));
    EXPECT_EQ(import(row.text), row.code);
    EXPECT_EQ(disk(), before);
  }
}

TEST_F(Profiles, LimitsThatPassAndSourceMerge) {
  ASSERT_TRUE(save_market_sources(profile_, {{"m.one", "One", "https://one.example/", {}}}));
  std::string companions;
  for (int i = 0; i < 64; ++i) {
    companions += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) +
                  R"(","name":"P","version":"","kind":"companion"})";
  }
  std::string text = R"({"schema":1,"exported_at_ms":5,"sources":[
      {"id":"m.two","name":"Two","url":"https://two.example/"},
      {"id":"m.one","name":"Other","url":"https://other.example/"},
      ["m.three","Three","https://three.example/",null]],"installed":[)" +
                     companions + "]}";
  text += std::string(262144 - text.size(), '\n');
  auto summary = import_profile(plugins_, profile_, text);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->skipped_ids.size(), 64u);
  EXPECT_EQ(summary->sources_added, 2u);
  Ids stored;
  for (const auto& s : load_market_sources(profile_)) stored.push_back(s.id + " " + s.name);
  EXPECT_EQ(stored, (Ids{"m.one One", "m.two Two", "m.three Three"}));
  EXPECT_EQ(names_in(plugins_), Ids{});

  EXPECT_EQ(import(R"({"schema":1,"exported_at_ms":0})"),
            R"({"installed_ids":[],"needs_secrets_ids":[],"skipped_ids":[],"sources_added":0})");
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
