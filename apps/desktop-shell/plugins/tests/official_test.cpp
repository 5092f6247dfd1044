// The official companions and the start-up migrations, on real plugins and profile folders:
// what start-up installs, repairs, chooses and records from each starting state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/official.h"
#include "desktop-shell/plugins/tests/manifests.h"
#include "desktop-shell/plugins/validation.h"
#include "desktop-shell/records/client_migrations.h"
#include "desktop-shell/records/surface_state.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using kesu::testing::read_bytes;
using testing::choice_with;
using testing::lay_out;
using testing::manifest_of;
using testing::put_file;

class Official : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(plugins_);
    fs::create_directory(profile_);
  }
  void save(const Choice& c) { ASSERT_TRUE(save_choice(plugins_, c)); }
  void install(const OfficialCompanion& official) {
    const auto files = official.plugin_files();
    ASSERT_TRUE(write_plugin_folder(plugins_, official.manifest, files));
  }
  bool installed(std::string_view id) { return find_installed_plugin(plugins_, id).has_value(); }
  fs::path page_of(std::string_view id) { return plugins_ / std::string(id) / "index.html"; }

  kesu::testing::ScratchDir scratch_;
  fs::path plugins_ = scratch_ / "plugins";
  fs::path profile_ = scratch_ / "profile";
};

TEST_F(Official, ManifestsAndPagesAreTheShellsOwn) {
  for (const OfficialCompanion* o : {&official_minimal_halo(), &official_default_companion()}) {
    SCOPED_TRACE(o->manifest.id);
    EXPECT_EQ(validate_manifest(o->manifest), std::nullopt);
    ASSERT_EQ(o->files.size(), 1u);
    const std::string_view page = o->files[0].contents;
    // One self-contained page titled with the plugin's name, talking only through the bridge.
    EXPECT_NE(page.find("<title>" + o->manifest.name + "</title>"), std::string_view::npos);
    EXPECT_NE(page.find("window.chrome.webview"), std::string_view::npos);
    EXPECT_EQ(page.find("http"), std::string_view::npos);
    EXPECT_EQ(page.find('@'), page.find("@keyframes"));  // every template value filled in
  }
  EXPECT_EQ(official_minimal_halo().manifest.companion->width, 70u);
  EXPECT_EQ(official_default_companion().manifest.companion->height, 78u);
}

TEST_F(Official, StartupFromEachStartingState) {
  struct Case {
    const char* name;
    std::optional<Choice> choice;
    bool default_installed;
    // Expected: answer, halo written, companion chosen, default companion kept.
    bool changed;
    bool halo;
    std::optional<std::string> companion;
    bool default_after;
  };
  const std::vector<Case> cases{
      {"first run", std::nullopt, false, true, true, "vaxo.minimal-halo", false},
      {"halo removed by the user",
       choice_with([](Choice& c) { c.default_companion_uninstalled = true; }), false, false, false,
       std::nullopt, false},
      {"the built-in page chosen", choice_with([](Choice& c) { c.companion_initialized = true; }),
       false, false, true, std::nullopt, false},
      {"default companion chosen but missing", choice_with([](Choice& c) {
         c.companion = "vaxo.default-companion";
         c.companion_initialized = true;
       }),
       false, false, true, "vaxo.default-companion", true},
      {"default companion removed by the user", choice_with([](Choice& c) {
         c.companion_initialized = true;
         c.uninstalled_official_companions = {"vaxo.default-companion"};
       }),
       true, false, true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(plugins_);
    fs::create_directory(plugins_);
    if (c.choice) save(*c.choice);
    if (c.default_installed) {
      install(official_default_companion());
      put_file(page_of(kDefaultCompanionId), "the user's own edit");
    }
    auto answer = ensure_official_companions(plugins_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.changed);
    EXPECT_EQ(installed(kMinimalHaloId), c.halo);
    EXPECT_EQ(load_choice(plugins_).companion, c.companion);
    EXPECT_EQ(installed(kDefaultCompanionId), c.default_after);
    if (c.default_installed) {
      // Removed by the user: left exactly as it lies.
      EXPECT_EQ(read_bytes(page_of(kDefaultCompanionId)), "the user's own edit");
    }
  }
}

TEST_F(Official, StartupRepairsAnEditedOrDeletedPageAndLeavesAnIntactOneAlone) {
  ASSERT_TRUE(ensure_official_companions(plugins_));
  struct stat before {};
  ASSERT_EQ(::stat(page_of(kMinimalHaloId).c_str(), &before), 0);
  ASSERT_EQ(ensure_official_companions(plugins_), false);
  struct stat after {};
  ASSERT_EQ(::stat(page_of(kMinimalHaloId).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  const std::string own(official_minimal_halo().files[0].contents);
  for (const auto& damage : std::vector<std::function<void()>>{
           [&] { put_file(page_of(kMinimalHaloId), own + " "); },
           [&] { fs::remove(page_of(kMinimalHaloId)); },
           [&] {
             fs::remove(page_of(kMinimalHaloId));
             fs::create_symlink("elsewhere.html", page_of(kMinimalHaloId));
             put_file(plugins_ / std::string(kMinimalHaloId) / "elsewhere.html", own);
           },
       }) {
    damage();
    ASSERT_TRUE(ensure_official_companions(plugins_));
    EXPECT_EQ(read_bytes(page_of(kMinimalHaloId)), own);
  }
}

TEST_F(Official, ChoosingAndMarketInstalls) {
  EXPECT_EQ(market_install_companion(plugins_, "team.other").error(), "plugin_not_installed");
  EXPECT_EQ(market_install_companion(plugins_, "Vaxo.Minimal-Halo").error(), "plugin_id_invalid");
  EXPECT_FALSE(installed("team.other"));

  save(choice_with([](Choice& c) {
    c.default_companion_uninstalled = true;
    c.uninstalled_official_companions = {"vaxo.minimal-halo", "vaxo.default-companion"};
  }));
  auto chosen = market_install_companion(plugins_, kDefaultCompanionId);
  ASSERT_TRUE(chosen) << chosen.error();
  Choice c = load_choice(plugins_);
  EXPECT_EQ(c.companion, "vaxo.default-companion");
  EXPECT_TRUE(c.default_companion_uninstalled);  // only the halo's own install clears it
  EXPECT_EQ(c.uninstalled_official_companions, std::vector<std::string>{"vaxo.minimal-halo"});

  auto halo = choose_default_companion(plugins_);
  ASSERT_TRUE(halo) << halo.error();
  EXPECT_EQ(halo->id, kMinimalHaloId);
  c = load_choice(plugins_);
  EXPECT_EQ(c.companion, "vaxo.minimal-halo");
  EXPECT_FALSE(c.default_companion_uninstalled);
  EXPECT_TRUE(c.companion_initialized);
  EXPECT_TRUE(c.uninstalled_official_companions.empty());
  EXPECT_FALSE(official_companion_needs_write(find_installed_plugin(plugins_, kMinimalHaloId),
                                              official_minimal_halo()));
}

TEST_F(Official, FirstMigrationFromEachStartingChoice) {
  struct Case {
    const char* name;
    Choice before;
    bool halo_installed;
    Choice after;
  };
  const std::vector<Case> cases{
      {"the old default chosen",
       choice_with([](Choice& c) { c.companion = "vaxo.default-companion"; }), false,
       choice_with([](Choice& c) { c.companion = "vaxo.minimal-halo"; })},
      {"the halo recorded as removed", choice_with([](Choice& c) {
         c.companion = "team.pal";
         c.default_companion_uninstalled = true;
         c.uninstalled_official_companions = {"vaxo.minimal-halo"};
       }),
       false, choice_with([](Choice& c) {
         c.companion = "team.pal";
         c.default_companion_uninstalled = true;
         c.uninstalled_official_companions = {"vaxo.default-companion"};
       })},
      {"the old default removed, the built-in page chosen, no halo", choice_with([](Choice& c) {
         c.companion_initialized = true;
         c.default_companion_uninstalled = true;
       }),
       false, choice_with([](Choice& c) {
         c.companion_initialized = true;
         c.default_companion_uninstalled = true;
         c.uninstalled_official_companions = {"vaxo.default-companion"};
       })},
      {"the old default removed, the built-in page chosen, the halo there",
       choice_with([](Choice& c) {
         c.companion_initialized = true;
         c.default_companion_uninstalled = true;
       }),
       true, choice_with([](Choice& c) {
         c.companion_initialized = true;
         c.uninstalled_official_companions = {"vaxo.default-companion"};
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(plugins_);
    fs::remove_all(profile_);
    fs::create_directory(plugins_);
    fs::create_directory(profile_);
    save(c.before);
    if (c.halo_installed) install(official_minimal_halo());
    run_client_migrations(plugins_, profile_);
    EXPECT_EQ(load_choice(plugins_), c.after);
    EXPECT_EQ(read_bytes(plugins_ / std::string(kMinimalHaloMarker)), "1\n");
    EXPECT_EQ(read_bytes(plugins_ / std::string(kSurfaceMarker)), "1\n");
    EXPECT_EQ(
        load_client_migrations(profile_).completed,
        (std::set<std::string>{"minimal_halo_default_v1", "retire_default_ambient_surface_v1"}));
  }
}

TEST_F(Official, SecondMigrationRetiresOnlyTheFormerBuiltInSurface) {
  Manifest theirs = manifest_of(PluginKind::Surface, std::string(kLegacySurfaceId));
  theirs.author = "Someone Else";
  lay_out(plugins_, theirs);
  SurfaceStateFile state;
  state.active_id = std::string(kLegacySurfaceId);
  ASSERT_TRUE(save_surface_state(profile_, state));
  run_client_migrations(plugins_, profile_);
  EXPECT_TRUE(installed(kLegacySurfaceId));
  EXPECT_TRUE(fs::exists(plugins_ / std::string(kSurfaceMarker)));
  const SurfaceStateFile after = load_surface_state(profile_);
  EXPECT_EQ(after.active_id, std::nullopt);
  EXPECT_TRUE(after.initialized);
  EXPECT_EQ(after.schema, 2u);

  // The shell's own former surface goes, on a profile with no record yet.
  fs::remove(plugins_ / std::string(kSurfaceMarker));
  fs::remove(profile_ / std::string(kClientMigrationsFile));
  Manifest ours = manifest_of(PluginKind::Surface, std::string(kLegacySurfaceId));
  ours.author = "Tavren Vaxo";
  fs::remove_all(plugins_ / std::string(kLegacySurfaceId));
  lay_out(plugins_, ours);
  run_client_migrations(plugins_, profile_);
  EXPECT_FALSE(fs::exists(plugins_ / std::string(kLegacySurfaceId)));
  EXPECT_FALSE(fs::exists(plugins_ / std::string(kRemovingSurfaceFolder)));
  EXPECT_TRUE(
      load_client_migrations(profile_).completed.contains(std::string(kRetireSurfaceMigration)));
}

TEST_F(Official, ARecordedRunTouchesNothing) {
  const std::string record =
      "{\n  \"schema\": 3,\n  \"completed\": [\n    \"minimal_halo_default_v1\",\n"
      "    \"retire_default_ambient_surface_v1\"\n  ]\n}";
  put_file(profile_ / std::string(kClientMigrationsFile), record);
  save(choice_with([](Choice& c) { c.companion = "vaxo.default-companion"; }));
  run_client_migrations(plugins_, profile_);
  EXPECT_EQ(read_bytes(profile_ / std::string(kClientMigrationsFile)), record);
  EXPECT_EQ(load_choice(plugins_).companion, "vaxo.default-companion");
  EXPECT_FALSE(fs::exists(plugins_ / std::string(kMinimalHaloMarker)));
  EXPECT_FALSE(fs::exists(profile_ / std::string(kSurfaceStateFile)));
}

TEST_F(Official, MarkersCountAsDoneAndUnknownIdsAreKept) {
  put_file(plugins_ / std::string(kMinimalHaloMarker), "");
  fs::create_directory(plugins_ / std::string(kSurfaceMarker));  // any kind of entry
  put_file(profile_ / std::string(kClientMigrationsFile),
           R"({"schema": 1, "completed": ["later_one_v9"]})");
  save(choice_with([](Choice& c) { c.companion = "vaxo.default-companion"; }));
  run_client_migrations(plugins_, profile_);
  EXPECT_EQ(load_choice(plugins_).companion, "vaxo.default-companion");
  EXPECT_EQ(load_client_migrations(profile_).completed,
            (std::set<std::string>{"later_one_v9", "minimal_halo_default_v1",
                                   "retire_default_ambient_surface_v1"}));
}

TEST_F(Official, AFailedChoiceSaveEndsTheRunWithNothingRecorded) {
  // A choice just under its size limit, which the migration's one more entry pushes over.
  Choice c = choice_with([](Choice& c) { c.default_companion_uninstalled = true; });
  for (int i = 0; encode_choice(c)->size() < Choice::kMaxFileBytes - 20; ++i) {
    c.connectors.push_back("team.connector-" + std::to_string(i));
  }
  ASSERT_LE(encode_choice(c)->size(), Choice::kMaxFileBytes);
  save(c);
  run_client_migrations(plugins_, profile_);
  EXPECT_EQ(load_choice(plugins_), c);
  EXPECT_FALSE(fs::exists(plugins_ / std::string(kMinimalHaloMarker)));
  EXPECT_FALSE(fs::exists(profile_ / std::string(kClientMigrationsFile)));
  EXPECT_FALSE(fs::exists(profile_ / std::string(kSurfaceStateFile)));
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
