#include "desktop-shell/records/surface_state.h"

#include <gtest/gtest.h>

#include "desktop-shell/records/tests/shown.h"
#include "desktop-shell/records/tests/temp_folder.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;

TEST(SurfaceState, ReadsByTheRecordsRules) {
  const std::string defaults =
      R"({"active_id":null,"initialized":false,"default_uninstalled":false,"override_spec":null,"schema":0})";
  const Case cases[] = {
      {"surface-state-file", "{}", defaults},
      {"surface-state-file", "[]", defaults},
      {"surface-state-file", "{}", "{}", Output::written},
      {"surface-state-file", R"({"schema": 2})", "{\n  \"schema\": 2\n}", Output::written},
      {"surface-state-file", R"({"initialized": true})", "{\n  \"initialized\": true\n}",
       Output::written},
      // Read as it stands: the decoder drops nothing.
      {"surface-state-file", R"(["Bad..Id", false, false, {"window_opacity": 10}])",
       R"({"active_id":"Bad..Id","initialized":false,"default_uninstalled":false,)"
       R"("override_spec":{"material":"clear","chrome":"borderless","opacity":0,"window_opacity":10,)"
       R"("idle_opacity":null,"hover_solidify":true,"hide_chrome_text":false,"always_on_top":false,)"
       R"("click_through":false},"schema":0})"},
      {"surface-state-file", R"({"active_id":"a","override_spec":{"material":"mica"},"schema":2})",
       "{\n"
       "  \"active_id\": \"a\",\n"
       "  \"override_spec\": {\n"
       "    \"material\": \"mica\",\n"
       "    \"chrome\": \"borderless\",\n"
       "    \"opacity\": 0,\n"
       "    \"window_opacity\": 100,\n"
       "    \"hover_solidify\": true\n"
       "  },\n"
       "  \"schema\": 2\n"
       "}",
       Output::written},
      {"surface-state-file", R"({"schema": 4294967296})",
       "refused: invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"surface-state-file", R"({"schema": -1})",
       "refused: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"surface-state-file", R"({"active": "a"})",
       "refused: unknown field `active`, expected one of `active_id`, `initialized`, "
       "`default_uninstalled`, `override_spec`, `schema` at line 1 column 9"},
      {"surface-state-file", "[null,false,false,null,0,1]",
       "refused: trailing characters at line 1 column 26"},
      {"surface-state-file", "1",
       "refused: invalid type: integer `1`, expected struct SurfaceStateFile at line 1 column 1"},
  };
  testing::expect_shown(cases);
}

TEST(SurfaceState, Bounds) {
  struct Row {
    std::uint8_t opacity, window_opacity;
    std::optional<std::uint8_t> idle;
    bool ok;
  };
  const Row rows[] = {
      {0, 20, std::nullopt, true},
      {100, 100, 100, true},
      {101, 100, std::nullopt, false},
      {0, 19, std::nullopt, false},
      {0, 101, std::nullopt, false},
      {0, 100, 101, false},
      {0, 100, 0, true},
  };
  for (const auto& r : rows) {
    SurfaceSpec spec;
    spec.opacity = r.opacity;
    spec.window_opacity = r.window_opacity;
    spec.idle_opacity = r.idle;
    EXPECT_EQ(surface_spec_in_bounds(spec), r.ok)
        << int(r.opacity) << " " << int(r.window_opacity) << " " << int(r.idle.value_or(0));
  }
}

using SurfaceStateFolder = testing::TempFolder;

TEST_F(SurfaceStateFolder, LoadFallsBackAndCleans) {
  struct Row {
    std::string text;
    std::size_t size;
    std::string loaded;  // active id, "-" for none; then whether an override stayed
  };
  const Row rows[] = {
      {R"({"active_id":"a.b","override_spec":{"window_opacity":20},"schema":2})", 16384, "a.b +"},
      {R"({"active_id":"a.b","schema":2})", 16385, "- -"},
      {R"({"active_id":"Capital","override_spec":{"opacity":50},"initialized":true})", 0, "- +"},
      {R"({"active_id":"a.b","override_spec":{"window_opacity":10},"initialized":true})", 0,
       "a.b -"},
      {R"({"active_id":"a.b","unknown":1})", 0, "- -"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    put(kSurfaceStateFile, r.text, r.size);
    const SurfaceStateFile s = load_surface_state(dir_);
    EXPECT_EQ(s.active_id.value_or("-") + (s.override_spec ? " +" : " -"), r.loaded);
  }
  // The members beside a dropped one stay.
  put(kSurfaceStateFile, R"({"active_id":"a_b","default_uninstalled":true,"schema":2})");
  const SurfaceStateFile kept = load_surface_state(dir_);
  EXPECT_TRUE(kept.default_uninstalled);
  EXPECT_EQ(kept.schema, 2u);

  // A link is never followed, even to a valid file.
  put("real.json", R"({"active_id":"a","schema":2})");
  std::filesystem::remove(dir_ / kSurfaceStateFile);
  std::filesystem::create_symlink(dir_ / "real.json", dir_ / kSurfaceStateFile);
  EXPECT_EQ(load_surface_state(dir_), SurfaceStateFile{});
}

TEST_F(SurfaceStateFolder, SaveChecksFirstThenWritesAPrivateFile) {
  const auto path = dir_ / "profile" / kSurfaceStateFile;
  ASSERT_TRUE(save_surface_state(dir_ / "profile", SurfaceStateFile{}));  // the folder is made
  EXPECT_EQ(contents(path), "{}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir_ / "profile"), 0700u);

  SurfaceStateFile state;
  state.active_id = "vaxo.ambient-surface";
  state.override_spec = SurfaceSpec{};
  state.schema = 2;
  ASSERT_TRUE(save_surface_state(dir_ / "profile", state));
  EXPECT_EQ(load_surface_state(dir_ / "profile"), state);
  const std::string before = contents(path);

  SurfaceStateFile bad_id = state;
  bad_id.active_id = "a..b";
  EXPECT_EQ(save_surface_state(dir_ / "profile", bad_id), std::unexpected("plugin_id_invalid"));
  SurfaceStateFile bad_spec = state;
  bad_spec.override_spec->window_opacity = 19;
  EXPECT_EQ(save_surface_state(dir_ / "profile", bad_spec),
            std::unexpected("plugin_surface_invalid"));
  EXPECT_EQ(contents(path), before);

  // Links are refused, at the file and at the folder.
  put("other/real.json", "kept");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir_ / "other/real.json", path);
  EXPECT_EQ(save_surface_state(dir_ / "profile", state), std::unexpected("plugin_choice_failed"));
  std::filesystem::create_directory_symlink(dir_ / "other", dir_ / "linked");
  EXPECT_EQ(save_surface_state(dir_ / "linked", state), std::unexpected("plugin_choice_failed"));
  EXPECT_EQ(contents(dir_ / "other/real.json"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other" / kSurfaceStateFile));
}

}  // namespace
}  // namespace kesu::desktop_shell
