// User-made companions and themes on a real plugins folder: which picked files are taken, what
// the written plugin holds, and that a refused one leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/tests/manifests.h"
#include "desktop-shell/plugins/user_made.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using kesu::testing::names_in;
using kesu::testing::read_bytes;
using testing::put_file;

class UserMade : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(plugins_);
    fs::create_directory(picked_);
  }
  fs::path picture(const std::string& name, std::string_view bytes = "\x89PNG data") {
    put_file(picked_ / name, bytes);
    return picked_ / name;
  }
  template <class T>
  static std::string code_of(const std::expected<T, std::string>& r) {
    return r ? "ok" : r.error();
  }

  kesu::testing::ScratchDir scratch_;
  fs::path plugins_ = scratch_ / "plugins";
  fs::path picked_ = scratch_ / "picked";
};

TEST_F(UserMade, PictureNamesAndKinds) {
  const fs::path real = picture("real.png");
  fs::create_symlink(real, picked_ / "link.png");
  ASSERT_EQ(::mkfifo((picked_ / "pipe.png").c_str(), 0600), 0);
  fs::create_directory(picked_ / "folder.gif");
  struct Case {
    fs::path path;
    std::string answer;  // the stored name, or the code
  };
  const std::vector<Case> cases{
      {picture("cat.JPEG"), "picture.jpeg"},
      {picture("notes.png", "just text"), "picture.png"},
      {picture("a.b.WebP"), "picture.webp"},
      {picture(".png"), "plugin_picture_type_invalid"},
      {picture("trailing."), "plugin_picture_type_invalid"},
      {picture("noextension"), "plugin_picture_type_invalid"},
      {picture("doc.svg"), "plugin_picture_type_invalid"},
      {picked_ / "..", "plugin_picture_type_invalid"},
      {picked_ / "link.png", "plugin_picture_unreadable"},
      {picked_ / "pipe.png", "plugin_picture_unreadable"},
      {picked_ / "folder.gif", "plugin_picture_unreadable"},
      {picked_ / "missing.bmp", "plugin_picture_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = read_picture(c.path);
    EXPECT_EQ(read ? read->path : read.error(), c.answer);
  }
  EXPECT_EQ(read_picture(picked_ / "notes.png")->contents, "just text");
}

TEST_F(UserMade, APictureTheSchemeCouldNotServeIsRefused) {
  const fs::path big = picked_ / "big.png";
  put_file(big, "");
  fs::resize_file(big, kMaxPictureBytes);
  EXPECT_EQ(read_picture(big)->contents.size(), kMaxPictureBytes);
  fs::resize_file(big, kMaxPictureBytes + 1);
  EXPECT_EQ(code_of(create_companion_from_picture(plugins_, "大", big, true)),
            "plugin_picture_unreadable");
  EXPECT_TRUE(names_in(plugins_).empty());
}

TEST_F(UserMade, CompanionsWholeAndRound) {
  file_seam::ScopedClock clock([] { return std::uint64_t{1700000000000}; });
  const fs::path cat = picture("Cat.PNG");
  auto whole = create_companion_from_picture(plugins_, "\t  \x01", cat, true);
  auto round = create_companion_from_picture(plugins_, " 小猫 ", cat, false);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(whole->id, "user.companion-1700000000000");
  EXPECT_EQ(round->id, "user.companion-1700000000001");  // two in a row, two plugins
  EXPECT_EQ(whole->name, "我的伙伴");
  EXPECT_EQ(round->name, "小猫");
  EXPECT_EQ(whole->author, "我");
  EXPECT_EQ(whole->description, "用自己的图片做的伙伴（完整显示）");
  EXPECT_EQ(round->description, "用自己的图片做的伙伴（圆形头像）");
  EXPECT_EQ(whole->companion, (Companion{"index.html", 220, 220, CompanionShape::Rect}));
  EXPECT_EQ(round->companion, (Companion{"index.html", 180, 180, CompanionShape::Ellipse}));

  const fs::path folder = plugins_ / whole->id;
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"index.html", "picture.png", "vaxo-plugin.json"}));
  EXPECT_EQ(read_bytes(folder / "picture.png"), "\x89PNG data");
  const std::string page = read_bytes(folder / "index.html");
  EXPECT_EQ(page, picture_companion_page("picture.png", true));
  EXPECT_NE(page.find(R"(url("picture.png"))"), std::string::npos);
  EXPECT_NE(page.find(R"(data-fit="whole")"), std::string::npos);
  EXPECT_NE(read_bytes(plugins_ / round->id / "index.html").find(R"(data-fit="round")"),
            std::string::npos);
  EXPECT_EQ(page.find("__"), std::string::npos);
}

TEST_F(UserMade, Themes) {
  auto plain =
      create_theme_plugin(plugins_, "   ", "classic", std::nullopt, std::nullopt, 255, 200);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->name, "我的主题");
  EXPECT_EQ(plain->description, "自己设置的颜色和背景");
  EXPECT_EQ(plain->theme, (Theme{"classic", {}, std::nullopt, 100, 200}));
  EXPECT_EQ(names_in(plugins_ / plain->id), std::vector<std::string>{"vaxo-plugin.json"});

  auto pictured =
      create_theme_plugin(plugins_, "夜", "velmor", "#A1b2C3", picture("sky.Jpg"), 40, 12);
  ASSERT_TRUE(pictured) << pictured.error();
  EXPECT_EQ(pictured->theme, (Theme{"velmor", {{"--violet", "#A1b2C3"}}, "picture.jpg", 40, 12}));
  EXPECT_EQ(read_bytes(plugins_ / pictured->id / "picture.jpg"), "\x89PNG data");

  for (const std::string accent : {"#abc", "#abcdef", "#ABCDEF12"}) {
    EXPECT_EQ(code_of(create_theme_plugin(plugins_, "a", "classic", accent, std::nullopt, 0, 0)),
              "ok")
        << accent;
  }
  const std::size_t before = names_in(plugins_).size();
  for (const std::string accent : {"", "#abcd", "abc", "#abg", "#12345"}) {
    EXPECT_EQ(
        code_of(create_theme_plugin(plugins_, "a", "classic", accent, picture("x.png"), 0, 0)),
        "plugin_theme_colour_invalid")
        << accent;
  }
  EXPECT_EQ(code_of(create_theme_plugin(plugins_, "a", "neon", std::nullopt, std::nullopt, 0, 0)),
            "plugin_theme_base_invalid");
  EXPECT_EQ(code_of(create_theme_plugin(plugins_, "a", "classic", std::nullopt,
                                        picked_ / "none.png", 0, 0)),
            "plugin_picture_unreadable");
  EXPECT_EQ(names_in(plugins_).size(), before);
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
