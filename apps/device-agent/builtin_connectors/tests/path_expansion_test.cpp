#include "device-agent/builtin_connectors/path_expansion.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Runs each test inside a fixture folder with HOME set, restoring both afterwards.
class PathExpansion : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    fs::create_directories(tree_ / "work/sub");
    fs::current_path(tree_ / "work/sub");
    cwd_ = fs::current_path().native();
    ::setenv("HOME", "/home/me", 1);
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  TempTree tree_;
  std::string cwd_;
  fs::path saved_cwd_;
  std::optional<std::string> saved_home_;
};

TEST_F(PathExpansion, ExpandsTrimsJoinsAndNormalisesByName) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"~", "/home/me"},
      {"~/", "/home/me"},
      {"~/notes/a.txt", "/home/me/notes/a.txt"},
      {"~\\docs", "/home/me/docs"},
      {"~//etc", "/etc"},  // a rest beginning with "/" replaces the home folder
      {"~/../other", "/home/other"},
      {"~bob/x", cwd_ + "/~bob/x"},  // no user-name form
      {"a\\b", cwd_ + "/a\\b"},      // a backslash elsewhere is part of a name
      {"rel/./x//y/", cwd_ + "/rel/x/y"},
      {"..", fs::path(cwd_).parent_path().native()},
      {"../../../../../../../../../../..", "/"},
      {"/..", "/"},
      {"/a/./b/../c", "/a/c"},
      {"//a///b/", "/a/b"},
      {" \t\u00A0/tmp/a b\u3000\n", "/tmp/a b"},
      {"/x/link/..", "/x"},  // by name, whatever "link" points to
  };
  for (const auto& c : cases) {
    auto path = expand_user_path(c.text);
    ASSERT_TRUE(path) << c.text << ": " << path.error();
    EXPECT_EQ(path->native(), c.want) << c.text;
  }
}

TEST_F(PathExpansion, RefusesEmptyTextsAndNulBytes) {
  for (std::string_view text : {std::string_view(""), std::string_view("   "),
                                std::string_view("\u2003\t"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(expand_user_path(text).error(), "path must be a non-empty string without NUL bytes");
  }
}

TEST_F(PathExpansion, HomeFormsNeedAHomeFolder) {
  for (bool set_empty : {false, true}) {
    if (set_empty) {
      ::setenv("HOME", "", 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(expand_user_path("~").error(), "cannot resolve home directory");
    EXPECT_EQ(expand_user_path("~/a").error(), "cannot resolve home directory");
    // Other texts do not need one.
    EXPECT_EQ(expand_user_path("/a")->native(), "/a");
  }
}

TEST_F(PathExpansion, RelativeHomeIsJoinedToTheCurrentFolder) {
  ::setenv("HOME", "h", 1);
  EXPECT_EQ(expand_user_path("~/x")->native(), cwd_ + "/h/x");
}

TEST_F(PathExpansion, RelativeTextWithoutCurrentFolderFails) {
  fs::create_directories(tree_ / "gone");
  fs::current_path(tree_ / "gone");
  fs::remove(tree_ / "gone");
  EXPECT_EQ(expand_user_path("a").error(),
            "cannot determine current directory: No such file or directory (os error 2)");
  EXPECT_EQ(expand_user_path("/abs/a")->native(), "/abs/a");
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
