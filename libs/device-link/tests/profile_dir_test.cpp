#include "device-link/profile_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/scratch_dir.h"

namespace kesu::device_link {
namespace {

namespace fs = std::filesystem;

class ProfileDirTest : public ::testing::Test {
 protected:
  static unsigned mode_of(const fs::path& p) { return kesu::testing::mode_of(p); }

  kesu::testing::ScratchDir scratch_{"kesu-profile"};
  const fs::path root_ = scratch_.root();
};

TEST(ProfileFolderName, IsExactlyOnePathComponentForEveryId) {
  struct Case {
    std::string_view id;
    std::string name;
  };
  const Case cases[] = {
      {"d1", "d1"},       {"device-1_A", "device-1_A"},
      {"a.b", "a.b"},     {"...", "..."},
      {".", "%2E"},       {"..", "%2E%2E"},
      {"../x", "..%2Fx"}, {"a/b/", "a%2Fb%2F"},
      {"/", "%2F"},       {"./", ".%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto name = profile_folder_name(c.id);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, c.name);
  }
  EXPECT_FALSE(profile_folder_name(""));
  EXPECT_FALSE(profile_folder_name(std::string_view("a\0b", 3)));
}

TEST_F(ProfileDirTest, CreatesTheDataAndProfileFoldersPrivate) {
  const fs::path app = root_ / "share" / "Vaxo2";
  auto profile = device_profile_dir(app, "../x");
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, app / "..%2Fx");
  for (const auto& p : {root_ / "share", app, *profile}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_FALSE(fs::exists(root_ / "share" / "x"));
  // A second call finds what the first one made.
  EXPECT_EQ(device_profile_dir(app, "../x"), profile);
}

TEST_F(ProfileDirTest, RefusesLinksAndFilesWhereAFolderBelongs) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  EXPECT_FALSE(device_profile_dir(root_ / "linked", "d1"));
  EXPECT_FALSE(fs::exists(root_ / "real" / "d1"));

  fs::create_directory(root_ / "app");
  fs::create_directory_symlink(root_ / "real", root_ / "app" / "d1");
  EXPECT_FALSE(device_profile_dir(root_ / "app", "d1"));

  std::ofstream(root_ / "app" / "d2") << "not a folder";
  EXPECT_FALSE(device_profile_dir(root_ / "app", "d2"));
  EXPECT_FALSE(device_profile_dir(root_ / "app" / "d2" / "below", "d3"));
}

}  // namespace
}  // namespace kesu::device_link
