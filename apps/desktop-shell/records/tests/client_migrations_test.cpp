#include "desktop-shell/records/client_migrations.h"

#include <gtest/gtest.h>

#include "desktop-shell/records/tests/shown.h"
#include "desktop-shell/records/tests/temp_folder.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;

TEST(ClientMigrations, ReadsASetAndWritesItSorted) {
  const Case cases[] = {
      {"client-migrations-file", "{}", R"({"schema":1,"completed":[]})"},
      {"client-migrations-file", "[]", R"({"schema":1,"completed":[]})"},
      {"client-migrations-file", "{}", "{\n  \"schema\": 1\n}", Output::written},
      {"client-migrations-file", R"([3, ["b", "a", "b"]])",
       R"({"schema":3,"completed":["a","b"]})"},
      {"client-migrations-file",
       R"({"completed": ["retire_default_ambient_surface_v1", "minimal_halo_default_v1", "minimal_halo_default_v1"]})",
       "{\n"
       "  \"schema\": 1,\n"
       "  \"completed\": [\n"
       "    \"minimal_halo_default_v1\",\n"
       "    \"retire_default_ambient_surface_v1\"\n"
       "  ]\n"
       "}",
       Output::written},
      {"client-migrations-file", R"({"completed": "a"})",
       R"(refused: invalid type: string "a", expected a sequence at line 1 column 17)"},
      {"client-migrations-file", R"({"completed": [1]})",
       "refused: invalid type: integer `1`, expected a string at line 1 column 16"},
      {"client-migrations-file", R"({"done": []})",
       "refused: unknown field `done`, expected `schema` or `completed` at line 1 column 7"},
      {"client-migrations-file", "[1, [], 2]", "refused: trailing characters at line 1 column 9"},
      {"client-migrations-file", "null",
       "refused: invalid type: null, expected struct ClientMigrationsFile at line 1 column 4"},
  };
  testing::expect_shown(cases);
}

using ClientMigrationsFolder = testing::TempFolder;

TEST_F(ClientMigrationsFolder, LoadsTheDefaultsOnAnyProblemAndSavesPrivately) {
  EXPECT_EQ(load_client_migrations(dir_), ClientMigrationsFile{});

  ClientMigrationsFile done{3, {"z_unknown_v9", "minimal_halo_default_v1"}};
  ASSERT_TRUE(save_client_migrations(dir_, done));
  EXPECT_EQ(load_client_migrations(dir_), done);
  EXPECT_EQ(mode_of(dir_ / kClientMigrationsFile), 0600u);

  put(kClientMigrationsFile, R"({"completed":["a"]})", 16385);
  EXPECT_EQ(load_client_migrations(dir_), ClientMigrationsFile{});
  put(kClientMigrationsFile, R"({"completed":["a"]})", 16384);
  EXPECT_EQ(load_client_migrations(dir_).completed, std::set<std::string>{"a"});

  put("real.json", R"({"completed":["a"]})");
  std::filesystem::remove(dir_ / kClientMigrationsFile);
  std::filesystem::create_symlink(dir_ / "real.json", dir_ / kClientMigrationsFile);
  EXPECT_EQ(load_client_migrations(dir_), ClientMigrationsFile{});
  EXPECT_EQ(save_client_migrations(dir_, done), std::unexpected("plugin_choice_failed"));
  EXPECT_EQ(contents(dir_ / "real.json"), R"({"completed":["a"]})");
}

}  // namespace
}  // namespace kesu::desktop_shell
