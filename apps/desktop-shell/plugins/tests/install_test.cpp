// The writers of plugin folders, on a real plugins folder: what lies on disk afterwards, and what
// stays when a step fails (the failures made by the file seam where the system would not fail).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/tests/manifests.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using file_seam::Step;
using kesu::testing::mode_of;
using kesu::testing::names_in;
using kesu::testing::read_bytes;
using testing::choice_with;
using testing::lay_out;
using testing::manifest_of;
using testing::put_file;

class Writers : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_); }
  static std::string code_of(const Done& done) { return done ? "ok" : done.error(); }
  template <class T>
  static std::string code_of(const std::expected<T, std::string>& done) {
    return done ? "ok" : done.error();
  }
  // A fault that fails one step for paths whose file name is `name`.
  static file_seam::Fault fail_at(Step step, std::string name) {
    return [step, name](Step s, const fs::path& p) {
      return s == step && p.filename() == name ? EBUSY : 0;
    };
  }

  kesu::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_ / "plugins";
  fs::path picked_ = scratch_ / "picked";
};

TEST_F(Writers, InstallReplacesAndLeavesNoWorkingFolder) {
  Manifest old = manifest_of(PluginKind::Companion, "team.pal", "Old");
  lay_out(dir_, old);
  put_file(dir_ / "team.pal/old.txt", "old");

  Manifest fresh = manifest_of(PluginKind::Companion, "team.pal", "New");
  const fs::path src = lay_out(picked_, fresh);
  put_file(src / ".hidden/deep/x.bin", "x");
  fs::permissions(src / "index.html", fs::perms(0751));
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

  auto installed = install_plugin_from_folder(dir_, src);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, fresh);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"team.pal"}));
  EXPECT_EQ(names_in(dir_ / "team.pal"),
            (std::vector<std::string>{".hidden", "index.html", "vaxo-plugin.json"}));
  EXPECT_EQ(read_bytes(dir_ / "team.pal/.hidden/deep/x.bin"), "x");
  EXPECT_EQ(mode_of(dir_ / "team.pal/index.html"), 0751u);
}

TEST_F(Writers, InstallRefusals) {
  const fs::path src = lay_out(picked_, manifest_of(PluginKind::Voice, "v"));
  // A link anywhere below the picked folder.
  put_file(scratch_ / "outside.txt", "secret");
  fs::create_directories(src / "speech/a");
  fs::create_symlink(scratch_ / "outside.txt", src / "speech/a/model");
  EXPECT_EQ(code_of(install_plugin_from_folder(dir_, src)), "plugin_contains_link");
  EXPECT_TRUE(names_in(dir_).empty());
  fs::remove(src / "speech/a/model");

  // The picked path itself a link, missing, or a file.
  fs::create_directory_symlink(src, scratch_ / "link");
  EXPECT_EQ(code_of(install_plugin_from_folder(dir_, scratch_ / "link")), "plugin_folder_invalid");
  EXPECT_EQ(code_of(install_plugin_from_folder(dir_, scratch_ / "none")), "plugin_folder_invalid");
  EXPECT_EQ(code_of(install_plugin_from_folder(dir_, scratch_ / "outside.txt")),
            "plugin_folder_invalid");
  // The loader's code passes through.
  put_file(src / "vaxo-plugin.json", "{}");
  EXPECT_EQ(code_of(install_plugin_from_folder(dir_, src)), "plugin_manifest_invalid");
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(Writers, InstallWhenMovesFail) {
  lay_out(dir_, manifest_of(PluginKind::Voice, "v", "Old"));
  const fs::path src = lay_out(picked_, manifest_of(PluginKind::Voice, "v", "New"));
  {
    file_seam::ScopedFault fault(fail_at(Step::rename, "v"));
    EXPECT_EQ(code_of(install_plugin_from_folder(dir_, src)), "plugin_in_use");
  }
  EXPECT_EQ(find_installed_plugin(dir_, "v")->manifest.name, "Old");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".installing-v", "v"}));
  {
    // The new folder cannot be moved in: the old one is moved back.
    file_seam::ScopedFault fault(fail_at(Step::rename, ".installing-v"));
    EXPECT_EQ(code_of(install_plugin_from_folder(dir_, src)), "plugin_copy_failed");
  }
  EXPECT_EQ(find_installed_plugin(dir_, "v")->manifest.name, "Old");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"v"}));
  {
    file_seam::ScopedFault fault(fail_at(Step::write, "vaxo-plugin.json"));
    EXPECT_EQ(code_of(install_plugin_from_folder(dir_, src)), "plugin_copy_failed");
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"v"}));
  ASSERT_TRUE(install_plugin_from_folder(dir_, src));
  EXPECT_EQ(find_installed_plugin(dir_, "v")->manifest.name, "New");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"v"}));
}

TEST_F(Writers, InstallingAnOfficialCompanionAgain) {
  ASSERT_TRUE(save_choice(dir_, choice_with([](Choice& c) {
                            c.default_companion_uninstalled = true;
                            c.uninstalled_official_companions = {
                                "vaxo.minimal-halo", "vaxo.default-companion", "vaxo.minimal-halo"};
                          })));
  // As a theme it changes nothing in the choice.
  ASSERT_TRUE(install_plugin_from_folder(
      dir_, lay_out(picked_ / "t", manifest_of(PluginKind::Theme, "vaxo.minimal-halo"))));
  EXPECT_TRUE(load_choice(dir_).default_companion_uninstalled);
  ASSERT_TRUE(install_plugin_from_folder(
      dir_, lay_out(picked_ / "c", manifest_of(PluginKind::Companion, "vaxo.minimal-halo"))));
  const Choice after = load_choice(dir_);
  EXPECT_FALSE(after.default_companion_uninstalled);
  EXPECT_EQ(after.uninstalled_official_companions,
            std::vector<std::string>{"vaxo.default-companion"});
}

TEST_F(Writers, WritePluginFolder) {
  Manifest connector = manifest_of(PluginKind::Connector, "team.tool");
  const std::vector<PluginFile> files = {{"connector-secrets.bin", "sealed"},
                                         {"sub/connector-secrets.bin", "plain"},
                                         {"vaxo-plugin.json", "overwritten"}};
  ASSERT_EQ(code_of(write_plugin_folder(dir_, connector, files)), "ok");
  EXPECT_EQ(mode_of(dir_ / "team.tool/connector-secrets.bin"), 0600u);
  EXPECT_NE(mode_of(dir_ / "team.tool/sub/connector-secrets.bin"), 0600u);
  EXPECT_EQ(read_bytes(dir_ / "team.tool/vaxo-plugin.json"), encode_manifest(connector));

  struct Row {
    const char* what;
    Manifest manifest;
    std::vector<PluginFile> files;
    const char* code;
  };
  Manifest bad_id = connector;
  bad_id.id = "Team";
  const Row rows[] = {
      {"climbing out", connector, {{"../escape.txt", "x"}}, "plugin_create_failed"},
      {"companion without its page",
       manifest_of(PluginKind::Companion, "pal"),
       {},
       "plugin_file_missing"},
      {"another plugin", manifest_of(PluginKind::Theme, "t2"), {}, ""},
      {"bad id", bad_id, {}, "plugin_id_invalid"},
  };
  for (const Row& row : rows) {
    const auto done = write_plugin_folder(dir_, row.manifest, row.files);
    EXPECT_EQ(done ? "" : done.error(), std::string(row.code)) << row.what;
  }
  EXPECT_FALSE(fs::exists(scratch_ / "escape.txt"));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"t2", "team.tool"}));

  // A plugins folder that is missing or a link, or a target that is a link: nothing made.
  EXPECT_EQ(code_of(write_plugin_folder(scratch_ / "none", connector, {})), "plugin_contains_link");
  EXPECT_FALSE(fs::exists(scratch_ / "none"));
  fs::create_directory_symlink(dir_, scratch_ / "linked");
  EXPECT_EQ(code_of(write_plugin_folder(scratch_ / "linked", connector, {})),
            "plugin_contains_link");
  lay_out(scratch_ / "store", manifest_of(PluginKind::Voice, "v"));
  fs::create_directory_symlink(scratch_ / "store/v", dir_ / "v");
  EXPECT_EQ(code_of(write_plugin_folder(dir_, manifest_of(PluginKind::Voice, "v"), {})),
            "plugin_contains_link");

  {
    file_seam::ScopedFault fault(fail_at(Step::write, "connector-secrets.bin"));
    EXPECT_EQ(code_of(write_plugin_folder(dir_, connector, files)), "plugin_create_failed");
  }
  {
    file_seam::ScopedFault fault(fail_at(Step::rename, "team.tool"));
    EXPECT_EQ(code_of(write_plugin_folder(dir_, connector, files)), "plugin_in_use");
  }
  EXPECT_TRUE(fs::exists(dir_ / ".creating-team.tool"));  // left for the next write
  ASSERT_EQ(code_of(write_plugin_folder(dir_, connector, files)), "ok");
  EXPECT_FALSE(fs::exists(dir_ / ".creating-team.tool"));
}

TEST_F(Writers, UserPluginsInOneMillisecond) {
  file_seam::ScopedClock clock([] { return std::uint64_t{1700000000000}; });
  Manifest theme = manifest_of(PluginKind::Theme, "ignored", "Mine");
  auto first = write_user_plugin(dir_, "theme", theme, {});
  auto second = write_user_plugin(dir_, "theme", theme, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, "user.theme-1700000000000");
  EXPECT_EQ(second->id, "user.theme-1700000000001");
  // An empty folder of the next id (a rename would replace it) and a leftover working folder
  // are passed by.
  fs::create_directory(dir_ / "user.theme-1700000000002");
  fs::create_directory(dir_ / ".creating-user.theme-1700000000003");
  auto third = write_user_plugin(dir_, "theme", theme, {});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, "user.theme-1700000000004");
  EXPECT_EQ(list_installed_plugins(dir_).size(), 3u);

  Manifest nameless = theme;
  nameless.name = "";
  EXPECT_EQ(code_of(write_user_plugin(dir_, "theme", nameless, {})), "plugin_name_invalid");
  EXPECT_EQ(code_of(write_user_plugin(dir_, "Theme", theme, {})), "plugin_id_invalid");
  {
    file_seam::ScopedFault fault(fail_at(Step::rename, ".creating-user.theme-1700000000005"));
    EXPECT_EQ(code_of(write_user_plugin(dir_, "theme", theme, {})), "plugin_create_failed");
  }
  EXPECT_FALSE(fs::exists(dir_ / ".creating-user.theme-1700000000005"));
}

TEST_F(Writers, Remove) {
  lay_out(dir_, manifest_of(PluginKind::Connector, "a"));
  lay_out(dir_, manifest_of(PluginKind::Companion, "vaxo.default-companion"));
  ASSERT_TRUE(save_choice(dir_, choice_with([](Choice& c) {
                            c.companion = "vaxo.default-companion";
                            c.connectors = {"a", "b", "a"};
                            c.uninstalled_official_companions = {"vaxo.default-companion"};
                          })));
  ASSERT_EQ(code_of(remove_plugin(dir_, "a")), "ok");
  ASSERT_EQ(code_of(remove_plugin(dir_, "vaxo.default-companion")), "ok");
  EXPECT_EQ(load_choice(dir_), (choice_with([](Choice& c) {
              c.connectors = {"b"};
              c.companion_initialized = true;
              c.uninstalled_official_companions = {"vaxo.default-companion"};
            })));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"plugins-choice.json"}));
  EXPECT_EQ(code_of(remove_plugin(dir_, "a")), "plugin_not_installed");

  // A plugin folder that is a link goes as a link; its target stays.
  lay_out(scratch_ / "store", manifest_of(PluginKind::Voice, "v"));
  fs::create_directory_symlink(scratch_ / "store/v", dir_ / "v");
  ASSERT_EQ(code_of(remove_plugin(dir_, "v")), "ok");
  EXPECT_FALSE(fs::exists(dir_ / "v"));
  EXPECT_TRUE(fs::exists(scratch_ / "store/v/vaxo-plugin.json"));

  lay_out(dir_, manifest_of(PluginKind::Companion, "vaxo.minimal-halo"));
  ASSERT_TRUE(save_choice(dir_, choice_with([](Choice& c) { c.companion = "vaxo.minimal-halo"; })));
  {
    file_seam::ScopedFault fault(fail_at(Step::rename, "vaxo.minimal-halo"));
    EXPECT_EQ(code_of(remove_plugin(dir_, "vaxo.minimal-halo")), "plugin_in_use");
  }
  EXPECT_TRUE(find_installed_plugin(dir_, "vaxo.minimal-halo"));
  const Choice changed = load_choice(dir_);  // the choice was saved before the move
  EXPECT_FALSE(changed.companion);
  EXPECT_TRUE(changed.default_companion_uninstalled && changed.companion_initialized);
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
