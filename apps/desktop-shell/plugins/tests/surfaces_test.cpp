// Choosing and adjusting the surface, and writing surface plugins, on real folders: what
// "surface-config.json" holds afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/surfaces.h"
#include "desktop-shell/plugins/tests/manifests.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using kesu::testing::read_bytes;
using testing::lay_out;
using testing::manifest_of;

class Surfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(plugins_);
    lay_out(plugins_, manifest_of(PluginKind::Surface, "team.glass", "Glass"));
    lay_out(plugins_, manifest_of(PluginKind::Theme, "team.theme", "Theme"));
  }
  static std::string code(const Done& done) { return done ? "ok" : done.error(); }
  std::string state_text() const { return read_bytes(profile_ / "surface-config.json"); }
  static SurfaceSpec spec(std::uint8_t opacity, std::uint8_t window,
                          std::optional<std::uint8_t> idle = std::nullopt) {
    SurfaceSpec s;
    s.opacity = opacity;
    s.window_opacity = window;
    s.idle_opacity = idle;
    return s;
  }

  kesu::testing::ScratchDir scratch_;
  fs::path plugins_ = scratch_ / "Vaxo2/plugins";
  fs::path profile_ = scratch_ / "Vaxo2/dev-1";
};

TEST_F(Surfaces, OverrideNeedsAnActiveSurfaceAndKeepsTheBounds) {
  EXPECT_EQ(code(save_surface_override(profile_, spec(50, 50))), "plugin_not_installed");
  EXPECT_EQ(code(save_surface_override(profile_, std::nullopt)), "plugin_not_installed");
  EXPECT_FALSE(fs::exists(profile_ / "surface-config.json"));

  ASSERT_EQ(code(choose_surface(plugins_, profile_, "team.glass")), "ok");
  struct Row {
    SurfaceSpec spec;
    const char* code;
  } rows[] = {
      {spec(0, 20), "ok"},
      {spec(100, 100, 100), "ok"},
      {spec(101, 50), "plugin_surface_invalid"},
      {spec(50, 19), "plugin_surface_invalid"},
      {spec(50, 101), "plugin_surface_invalid"},
      {spec(50, 50, 101), "plugin_surface_invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.spec.opacity) * 1000 + row.spec.window_opacity);
    const std::string before = state_text();
    EXPECT_EQ(code(save_surface_override(profile_, row.spec)), row.code);
    if (std::string(row.code) == "ok") {
      EXPECT_EQ(load_surface_state(profile_).override_spec, row.spec);
    } else {
      EXPECT_EQ(state_text(), before);
    }
  }
  ASSERT_EQ(code(save_surface_override(profile_, std::nullopt)), "ok");
  EXPECT_EQ(state_text(),
            "{\n  \"active_id\": \"team.glass\",\n  \"initialized\": true,\n"
            "  \"schema\": 2\n}");
}

TEST_F(Surfaces, ChoosingRecordsTheChoiceAndDropsTheOverride) {
  SurfaceStateFile state;
  state.active_id = "team.glass";
  state.default_uninstalled = true;
  state.override_spec = spec(10, 90);
  ASSERT_TRUE(save_surface_state(profile_, state));

  EXPECT_EQ(code(choose_surface(plugins_, profile_, "team.none")), "plugin_not_installed");
  EXPECT_EQ(code(choose_surface(plugins_, profile_, "team.theme")), "plugin_kind_mismatch");
  EXPECT_EQ(load_surface_state(profile_), state);

  ASSERT_EQ(code(choose_surface(plugins_, profile_, std::nullopt)), "ok");
  EXPECT_EQ(state_text(),
            "{\n  \"initialized\": true,\n  \"default_uninstalled\": true,\n"
            "  \"schema\": 2\n}");
}

TEST_F(Surfaces, WrittenAndMarketInstalledSurfaces) {
  EntryTexts entry{"team.frost", "  Frost \u3000", "", "me", "cool"};
  auto written = write_surface_plugin(plugins_, entry, spec(30, 80));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->name, "Frost");
  EXPECT_EQ(written->version, "1.0.0");
  EXPECT_EQ(find_installed_plugin(plugins_, "team.frost")->manifest, *written);
  EXPECT_FALSE(fs::exists(profile_ / "surface-config.json"));  // writing chooses nothing

  EXPECT_EQ(write_surface_plugin(plugins_, {"Team.X", "X", "", "", ""}, spec(0, 50)).error(),
            "plugin_id_invalid");
  EXPECT_EQ(write_surface_plugin(plugins_, {"team.x", "X", "", "", ""}, spec(0, 10)).error(),
            "plugin_surface_invalid");
  EXPECT_FALSE(fs::exists(plugins_ / "team.x"));

  // The user had removed the ambient surface; installing it from the market brings it back.
  SurfaceStateFile removed;
  removed.initialized = true;
  removed.default_uninstalled = true;
  removed.override_spec = spec(1, 99);
  ASSERT_TRUE(save_surface_state(profile_, removed));
  ASSERT_TRUE(market_install_surface(plugins_, profile_,
                                     {std::string(kAmbientSurfaceId), "Ambient", "2.0", "", ""},
                                     spec(20, 60)));
  EXPECT_EQ(state_text(),
            "{\n  \"active_id\": \"vaxo.ambient-surface\",\n"
            "  \"initialized\": true,\n  \"schema\": 2\n}");
}

TEST_F(Surfaces, AmbientSurfaceFromAPickedFolderIsNoLongerRemoved) {
  SurfaceStateFile removed;
  removed.default_uninstalled = true;
  ASSERT_TRUE(save_surface_state(profile_, removed));
  InstalledPlugin other{manifest_of(PluginKind::Surface, "team.glass"), plugins_ / "team.glass"};
  ASSERT_EQ(code(mark_ambient_surface_installed(profile_, other)), "ok");
  EXPECT_TRUE(load_surface_state(profile_).default_uninstalled);
  InstalledPlugin ambient{manifest_of(PluginKind::Surface, std::string(kAmbientSurfaceId)), {}};
  ASSERT_EQ(code(mark_ambient_surface_installed(profile_, ambient)), "ok");
  EXPECT_EQ(state_text(), "{}");
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
