// The shared folders follow the XDG variables when they are absolute paths, else the home folder.
#include "platform/linux/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kesu::platform::folders {
namespace {

TEST(Folders, UpdateCacheFollowsAnAbsoluteXdgCacheHomeElseHome) {
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CACHE_HOME", "/var/cache/u", 1);
  EXPECT_EQ(update_cache(), "/var/cache/u/VaxoTernovaUpdateCandidate");
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
  EXPECT_EQ(update_cache(), "/home/u/.cache/VaxoTernovaUpdateCandidate");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(update_cache(), "/home/u/.cache/VaxoTernovaUpdateCandidate");
  ::setenv("HOME", "relative", 1);
  EXPECT_EQ(update_cache(), std::nullopt);
}

}  // namespace
}  // namespace kesu::platform::folders
