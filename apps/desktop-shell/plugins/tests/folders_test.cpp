// Reading plugin folders: the manifest file's own rules, the relative-path rule, the listing's
// order and what it passes over, and the lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/plugins/tests/manifests.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using testing::lay_out;
using testing::manifest_of;
using testing::put_file;

class PluginFolders : public ::testing::Test {
 protected:
  kesu::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.root();

  std::string load_code(const fs::path& folder) {
    auto loaded = load_manifest(folder);
    return loaded ? "ok" : loaded.error();
  }
};

TEST(SafeRelativePath, PlainNamesOnly) {
  using namespace std::string_view_literals;
  const std::string longest(200, 'a');
  for (std::string_view ok : {"index.html"sv, "pages/index.html"sv, "a//b"sv, "a/./b"sv, "a/"sv,
                              ".hidden/x"sv, std::string_view(longest)}) {
    EXPECT_EQ(safe_relative_path(ok), std::string(ok)) << ok;
  }
  const std::string too_long = longest + "a";
  for (std::string_view bad : {""sv, "/etc/passwd"sv, "./a"sv, "."sv, ".."sv, "a/../b"sv, "a/.."sv,
                               "a\\b"sv, "c:x"sv, std::string_view(too_long)}) {
    EXPECT_EQ(safe_relative_path(bad), std::nullopt) << bad;
  }
}

TEST_F(PluginFolders, ManifestFileRules) {
  const fs::path folder = lay_out(dir_, manifest_of(PluginKind::Voice, "v"));
  const fs::path file = folder / "vaxo-plugin.json";
  const std::string text = encode_manifest(manifest_of(PluginKind::Voice, "v"));
  struct Row {
    const char* what;
    std::string bytes;
    const char* code;
  };
  // The manifest padded with white space to exactly N bytes.
  auto sized = [&](std::size_t n) { return text + std::string(n - text.size(), ' '); };
  auto with = [&](std::string_view member) { return "{" + std::string(member) + text.substr(1); };
  const Row rows[] = {
      {"65,536 bytes", sized(65536), "ok"},
      {"65,537 bytes", sized(65537), "plugin_manifest_invalid"},
      {"schema 1.0", R"({"schema":1.0,"id":"v","name":"V","version":"1","kind":"voice"})",
       "plugin_manifest_invalid"},
      {"schema 2", R"({"schema":2,"id":"v","name":"V","version":"1","kind":"voice"})",
       "plugin_schema_unsupported"},
      {"schema -1", R"({"schema":-1,"id":"v","name":"V","version":"1","kind":"voice"})",
       "plugin_manifest_invalid"},
      {"schema as text", R"({"schema":"1","id":"v","name":"V","version":"1","kind":"voice"})",
       "plugin_manifest_invalid"},
      {"no author, no description",
       R"({"schema":1,"id":"v","name":"V","version":"1","kind":"voice"})", "ok"},
      {"array form", R"([1,"v","V","1","","","voice"])", "ok"},
      {"a 14th member", with(R"("extra":1,)"), "plugin_manifest_invalid"},
      {"name twice", with(R"("name":"W",)"), "plugin_manifest_invalid"},
      {"null name", R"({"schema":1,"id":"v","name":null,"version":"1","kind":"voice"})",
       "plugin_manifest_invalid"},
      {"part as null",
       R"({"schema":1,"id":"v","name":"V","version":"1","kind":"voice","theme":null})", "ok"},
      {"trailing text", text + " x", "plugin_manifest_invalid"},
      {"underscore id", R"({"schema":1,"id":"v_1","name":"V","version":"1","kind":"voice"})",
       "plugin_id_invalid"},
  };
  for (const Row& row : rows) {
    put_file(file, row.bytes);
    EXPECT_EQ(load_code(folder), row.code) << row.what;
  }

  // A link to a valid manifest, and a folder in its place, are no manifest.
  put_file(dir_ / "elsewhere.json", text);
  fs::remove(file);
  fs::create_symlink(dir_ / "elsewhere.json", file);
  EXPECT_EQ(load_code(folder), "plugin_manifest_missing");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(load_code(folder), "plugin_manifest_missing");
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // read without blocking
  EXPECT_EQ(load_code(folder), "plugin_manifest_missing");
}

TEST_F(PluginFolders, FilesTheManifestNames) {
  // A voice plugin's "speech" must be a folder; a link to one counts.
  const fs::path voice = lay_out(dir_, manifest_of(PluginKind::Voice, "v"));
  fs::remove(voice / "speech");
  put_file(voice / "speech", "");
  EXPECT_EQ(load_code(voice), "plugin_voice_files_missing");
  fs::remove(voice / "speech");
  fs::create_directory(dir_ / "models");
  fs::create_directory_symlink(dir_ / "models", voice / "speech");
  EXPECT_EQ(load_code(voice), "ok");

  // A companion's page and a theme's picture must be files of their own, no links.
  const fs::path companion = lay_out(dir_, manifest_of(PluginKind::Companion, "c"));
  EXPECT_EQ(load_code(companion), "ok");
  fs::rename(companion / "index.html", dir_ / "page.html");
  EXPECT_EQ(load_code(companion), "plugin_file_missing");
  fs::create_symlink(dir_ / "page.html", companion / "index.html");
  EXPECT_EQ(load_code(companion), "plugin_file_missing");

  Manifest theme = manifest_of(PluginKind::Theme, "t");
  theme.theme->background = "img/bg.png";
  const fs::path theme_dir = lay_out(dir_, theme);
  EXPECT_EQ(load_code(theme_dir), "plugin_file_missing");
  put_file(theme_dir / "img/bg.png", "png");
  EXPECT_EQ(load_code(theme_dir), "ok");
}

TEST_F(PluginFolders, ListingOrderAndWhatItPassesOver) {
  lay_out(dir_, manifest_of(PluginKind::Voice, "b", "B"));
  lay_out(dir_, manifest_of(PluginKind::Voice, "ab", "Ab"));
  lay_out(dir_, manifest_of(PluginKind::Voice, "a", "A"));
  lay_out(dir_, manifest_of(PluginKind::Voice, "z", "Ä"));  // bytes C3 84 sort after "B"
  // Passed over: a hidden folder, a folder named unlike its id, a capitalised name holding the
  // lower-case id, a link to a plugin folder, a broken plugin and a plain file.
  Manifest hidden = manifest_of(PluginKind::Voice, "h", "H");
  fs::rename(lay_out(dir_, hidden), dir_ / ".installing-h");
  fs::rename(lay_out(dir_, manifest_of(PluginKind::Voice, "moved", "M")), dir_ / "other");
  fs::rename(lay_out(dir_, manifest_of(PluginKind::Voice, "cap", "C")), dir_ / "Cap");
  fs::create_directory_symlink(dir_ / "a", dir_ / "linked");
  put_file(dir_ / "broken/vaxo-plugin.json", "{");
  put_file(dir_ / "plugins-choice.json", "{}");

  std::vector<std::string> listed;
  for (const InstalledPlugin& p : list_installed_plugins(dir_)) {
    listed.push_back(p.manifest.name);
    EXPECT_EQ(p.path, dir_ / p.manifest.id);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"A", "Ab", "B", "Ä"}));
  EXPECT_TRUE(list_installed_plugins(dir_ / "missing").empty());

  // Equal names keep the listing's order: both are there, whatever it was.
  lay_out(dir_, manifest_of(PluginKind::Voice, "a2", "A"));
  EXPECT_EQ(list_installed_plugins(dir_).size(), 5u);
}

TEST_F(PluginFolders, Lookup) {
  lay_out(dir_, manifest_of(PluginKind::Voice, "v"));
  auto found = find_installed_plugin(dir_, "v");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, dir_ / "v");
  EXPECT_EQ(found->manifest, manifest_of(PluginKind::Voice, "v"));

  fs::rename(lay_out(dir_, manifest_of(PluginKind::Voice, "cap")), dir_ / "Cap");
  EXPECT_FALSE(find_installed_plugin(dir_, "Cap"));  // refused before reading
  EXPECT_FALSE(find_installed_plugin(dir_, "../v"));
  EXPECT_FALSE(find_installed_plugin(dir_, "missing"));
  fs::rename(lay_out(dir_, manifest_of(PluginKind::Voice, "w")), dir_ / "x");
  EXPECT_FALSE(find_installed_plugin(dir_, "x"));  // its manifest says "w"
  // Unlike the listing, a plugin folder that is a link is found.
  lay_out(dir_ / "store", manifest_of(PluginKind::Voice, "l"));
  fs::create_directory_symlink(dir_ / "store/l", dir_ / "l");
  EXPECT_TRUE(find_installed_plugin(dir_, "l"));
  EXPECT_EQ(list_installed_plugins(dir_).size(), 1u);
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
