// The settings writer at a target that is a symbolic link: one to an existing file is refused
// and both stay; a dangling one is replaced by a private regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/records/settings_file.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
using kesu::testing::mode_of;
using kesu::testing::read_bytes;

TEST(WriteSettingsFile, LinksAtTheTarget) {
  kesu::testing::ScratchDir scratch;
  const fs::path dir = scratch / "profile";
  ASSERT_TRUE(write_settings_file(dir, "a.json", "{}"));
  EXPECT_EQ(mode_of(dir / "a.json"), 0600u);

  const fs::path target = scratch.write("elsewhere/real.json", "kept");
  fs::create_symlink(target, dir / "linked.json");
  EXPECT_EQ(write_settings_file(dir, "linked.json", "new"),
            std::unexpected("settings_contains_link"));
  EXPECT_EQ(read_bytes(target), "kept");
  EXPECT_TRUE(fs::is_symlink(dir / "linked.json"));

  fs::create_symlink(scratch / "elsewhere/missing.json", dir / "dangling.json");
  ASSERT_TRUE(write_settings_file(dir, "dangling.json", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(read_bytes(dir / "dangling.json"), "new");
  EXPECT_EQ(mode_of(dir / "dangling.json"), 0600u);
  EXPECT_FALSE(fs::exists(scratch / "elsewhere/missing.json"));

  // A folder that cannot be made (a file on its way) is a failed write, not a link.
  EXPECT_EQ(write_settings_file(dir / "a.json" / "sub", "b.json", "x"),
            std::unexpected("settings_write_failed"));
}

}  // namespace
}  // namespace kesu::desktop_shell
