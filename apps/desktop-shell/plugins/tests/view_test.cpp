// The plugins view built from a plugins folder, its choice, the surface state and the agent's
// connector status file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/tests/manifests.h"
#include "desktop-shell/plugins/view.h"
#include "desktop-shell/records/surface_state.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using json = base::json::FreeValue;
using testing::lay_out;
using testing::manifest_of;
using testing::put_file;

Manifest connector(std::string id, Connector part) {
  Manifest m = manifest_of(PluginKind::Connector, std::move(id), "C " + id);
  m.connector = std::move(part);
  return m;
}

class View : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(plugins_);
    const ConnectorSecret key{"key", "Key", std::nullopt, "KEY", std::nullopt};
    lay_out(plugins_, connector("a.stdio", {"stdio", std::nullopt, "server", {}, {key}}));
    put_file(plugins_ / "a.stdio/connector-secrets.bin", "sealed");
    lay_out(plugins_, connector("b.builtin", {"builtin", std::nullopt, "builtin:web", {}, {}}));
    lay_out(plugins_, connector("c.prefixed", {"stdio", std::nullopt, "builtin:files", {}, {}}));
    lay_out(plugins_, connector("d.bare", {"stdio", std::nullopt, "builtinfiles", {}, {key}}));
    fs::create_directory(plugins_ / "d.bare/connector-secrets.bin");
    Choice choice;
    choice.connectors = {"b.builtin"};
    ASSERT_TRUE(save_choice(plugins_, choice));
  }
  json view() const { return build_plugins_view(plugins_, profile_); }
  json plugin(const json& v, std::string_view id) const {
    for (const json& p : v["plugins"]) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }
  void status_file(std::string_view text) const {
    put_file(plugins_.parent_path() / "connectors-status.json", text);
  }

  kesu::testing::ScratchDir scratch_;
  fs::path plugins_ = scratch_ / "Vaxo2/plugins";
  fs::path profile_ = scratch_ / "Vaxo2/dev";
};

TEST_F(View, ConnectorMembers) {
  status_file(R"({"a.stdio":{"state":"running","tools":[1,2.5,"x"]},"b.builtin":"odd","zz":1})");
  const json v = view();
  EXPECT_EQ(plugin(v, "a.stdio"),
            json::parse(R"({"id":"a.stdio","name":"C a.stdio","version":"1.0.0","author":"",
              "description":"","kind":"connector","enabled":false,
              "status":{"state":"running","tools":[1,2.5,"x"]}})"));
  EXPECT_EQ(plugin(v, "b.builtin"),
            json::parse(R"({"id":"b.builtin","name":"C b.builtin","version":"1.0.0","author":"",
              "description":"","kind":"connector","enabled":true,"status":"odd","builtin":true})"));
  EXPECT_EQ(plugin(v, "c.prefixed")["builtin"], true);
  EXPECT_EQ(plugin(v, "c.prefixed")["status"], nullptr);
  EXPECT_FALSE(plugin(v, "d.bare").contains("builtin"));
  EXPECT_EQ(plugin(v, "d.bare")["needs_secrets"], true);  // a folder is no secrets file
  EXPECT_FALSE(plugin(v, "a.stdio").contains("needs_secrets"));
}

TEST_F(View, UnusableStatusFilesGiveNullStatuses) {
  const std::string big = R"({"a.stdio":")" + std::string(262145 - 14, 'x') + "\"}";
  ASSERT_EQ(big.size(), 262145u);
  const std::string fits = R"({"a.stdio":")" + std::string(262144 - 14, 'x') + "\"}";
  struct Row {
    std::string text;
    bool status;
  } rows[] = {{big, false},
              {fits, true},
              {R"([{"a.stdio":1}])", false},
              {R"({"a.stdio":1)", false},
              {R"({"a.stdio":1} {})", false}};
  for (const Row& row : rows) {
    status_file(row.text);
    const json v = view();
    EXPECT_EQ(!plugin(v, "a.stdio")["status"].is_null(), row.status) << row.text.size();
    EXPECT_EQ(plugin(v, "b.builtin")["status"], nullptr);
  }
}

TEST_F(View, OtherKindsChoiceAndSurface) {
  for (const char* id : {"a.stdio", "b.builtin", "c.prefixed", "d.bare"}) {
    fs::remove_all(plugins_ / id);
  }
  ASSERT_TRUE(save_choice(plugins_, Choice{}));
  EXPECT_EQ(view(), json::parse(R"({"plugins":[],"choice":{"companion":null,"theme":null,
              "builtin_theme":null,"voice":true,"step_aside":true},
              "surface_choice":{"active_id":null,"overridden":false,"default_uninstalled":false},
              "default_companion_available":true,"default_surface_available":false})"));

  lay_out(plugins_, manifest_of(PluginKind::Companion, "vaxo.default-companion", "1 Default"));
  Manifest mine = manifest_of(PluginKind::Companion, "user.companion-1", "2 Mine");
  mine.companion->shape = CompanionShape::Rect;
  lay_out(plugins_, mine);
  lay_out(plugins_, manifest_of(PluginKind::RemoteControl, "", "3 Remote"));
  lay_out(plugins_, manifest_of(PluginKind::Menu, "team.menu", "4 Menu"));
  lay_out(plugins_, manifest_of(PluginKind::Surface, "team.glass", "5 Glass"));
  lay_out(plugins_, manifest_of(PluginKind::Theme, "team.theme", "6 Theme"));
  SurfaceStateFile state;
  state.active_id = "team.glass";
  state.override_spec = SurfaceSpec{};
  ASSERT_TRUE(save_surface_state(profile_, state));

  const json v = view();
  ASSERT_EQ(v["plugins"].size(), 6u);
  EXPECT_EQ(v["plugins"][0]["builtin"], true);
  EXPECT_EQ(v["plugins"][0]["companion"],
            json::parse(R"({"entry":"index.html","width":200,"height":200,"shape":"ellipse"})"));
  EXPECT_FALSE(v["plugins"][1].contains("builtin"));
  EXPECT_EQ(v["plugins"][1]["companion"]["shape"], "rect");
  EXPECT_EQ(v["plugins"][2]["builtin"], true);
  EXPECT_EQ(v["plugins"][2]["remote_control"], json::parse(R"({"mode":"builtin_e2e_v1"})"));
  EXPECT_EQ(v["plugins"][3]["menu"], json::parse(R"(["Summarise"])"));
  EXPECT_EQ(v["plugins"][4]["surface"], surface_spec_to_json(SurfaceSpec{}));
  EXPECT_EQ(v["plugins"][5].size(), 6u);  // a theme has the common members only
  EXPECT_EQ(v["surface_choice"], json::parse(R"({"active_id":"team.glass","overridden":true,
              "default_uninstalled":false})"));
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
