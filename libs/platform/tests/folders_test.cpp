#include "platform/linux/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace kesu::platform::folders {
namespace {

struct Environment {
  const char* home;
  const char* xdg;
};

void set(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

std::string shown(const std::optional<std::filesystem::path>& path) {
  return path ? path->string() : "none";
}

TEST(Folders, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
  struct Case {
    Environment env;
    std::string app_support;
    std::string update_cache;
    std::string key_store;
  };
  const Case cases[] = {
      {{"/h", nullptr},
       "/h/.local/share/Vaxo2",
       "/h/.cache/VaxoTernovaUpdateCandidate",
       "/h/.local/share/kesu-keychain"},
      {{"/h", "/x"}, "/x/Vaxo2", "/x/VaxoTernovaUpdateCandidate", "/x/kesu-keychain"},
      {{"/h", "relative"},
       "/h/.local/share/Vaxo2",
       "/h/.cache/VaxoTernovaUpdateCandidate",
       "/h/.local/share/kesu-keychain"},
      {{"/h", ""},
       "/h/.local/share/Vaxo2",
       "/h/.cache/VaxoTernovaUpdateCandidate",
       "/h/.local/share/kesu-keychain"},
      {{nullptr, "/x"}, "/x/Vaxo2", "/x/VaxoTernovaUpdateCandidate", "/x/kesu-keychain"},
      {{"home", nullptr}, "none", "none", "none"},
      {{nullptr, nullptr}, "none", "none", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env.home ? c.env.home : "(unset)") + " " +
                 (c.env.xdg ? c.env.xdg : "(unset)"));
    set("HOME", c.env.home);
    set("XDG_DATA_HOME", c.env.xdg);
    set("XDG_CACHE_HOME", c.env.xdg);
    EXPECT_EQ(shown(app_support()), c.app_support);
    EXPECT_EQ(shown(update_cache()), c.update_cache);
    EXPECT_EQ(shown(key_store()), c.key_store);
  }
}

}  // namespace
}  // namespace kesu::platform::folders
