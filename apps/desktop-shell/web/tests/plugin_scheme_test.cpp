// The plugin scheme over a plugins folder on disk: what it serves with which headers, each
// refusal, the size limit and the stopped tasks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/web/plugin_scheme.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;

class PluginScheme : public ::testing::Test {
 protected:
  PluginScheme() {
    dir_.write("plugins/p1/index.html", "<p>hi</p>");
    dir_.write("plugins/p1/INDEX.HTML", "<P>");
    dir_.write("plugins/p1/a.css", "a{}");
    dir_.write("plugins/p1/x/b.js", "1");
    dir_.write("plugins/p1/README", "r");
    dir_.write("plugins/p1/tool.exe", "MZ");
    dir_.write("plugins/p1/a:b.css", "c");
    dir_.write("plugins/p1/%41.css", "escaped");
    dir_.write("outside/s.css", "secret");
    fs::create_directory_symlink(dir_ / "plugins/p1", dir_ / "plugins/p2");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "plugins/p1/out");
    fs::create_symlink(dir_ / "plugins/p1/a.css", dir_ / "plugins/p1/l.css");
  }
  std::expected<PluginResponse, int> fetch(std::string_view url) {
    return serve_plugin_url(url, root_);
  }

  testing::ScratchDir dir_;
  std::optional<fs::path> root_ = dir_ / "plugins";
};

TEST_F(PluginScheme, ServesAFileWithItsTypeLengthAndTheTwoFixedHeaders) {
  auto answer = fetch("vaxo-plugins://local/p1/index.html");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "<p>hi</p>");
  EXPECT_EQ(answer->headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "text/html; charset=utf-8"},
                                 {"Content-Length", "9"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"Cache-Control", "no-store"}}));
}

TEST_F(PluginScheme, WhatIsServedAndWhatIsRefused) {
  struct Case {
    const char* url;
    std::string body;  // "" : refused with -1100
  };
  const Case cases[] = {
      {"vaxo-plugins://local/p1/INDEX.HTML", "<P>"},
      {"vaxo-plugins://local/p1/x/b.js", "1"},
      {"vaxo-plugins://local/p1/x/../a.css", "a{}"},  // resolved by the URL itself
      {"vaxo-plugins://local/p1/x/%2e%2e/a.css", "a{}"},
      {"vaxo-plugins://local/p1//a.css", ""},          // an empty first component is a root
      {"vaxo-plugins://local/p1/%41.css", "escaped"},  // names stay as the URL spells them
      {"vaxo-plugins://local/p1/a.css#frag", "a{}"},
      {"vaxo-plugins://local/p1/../a.css", ""},  // plugin "a.css", no file
      {"vaxo-plugins://local/p1", ""},
      {"vaxo-plugins://local/p1/", ""},
      {"vaxo-plugins://LOCAL/p1/a.css", ""},
      {"vaxo-plugins://other/p1/a.css", ""},
      {"vaxo-plugins://local:80/p1/a.css", ""},
      {"vaxo-plugins://u@local/p1/a.css", ""},
      {"vaxo-plugins://:pw@local/p1/a.css", ""},
      {"https://local/p1/a.css", ""},
      {"vaxo-plugins:local/p1/a.css", ""},
      {"vaxo-plugins://local/P1/a.css", ""},  // not a plugin id
      {"vaxo-plugins://local/p1/a:b.css", ""},
      {"vaxo-plugins://local/p1/x\\b.js", ""},  // a backslash is a plain byte here, refused
      {"vaxo-plugins://local/p1/README", ""},
      {"vaxo-plugins://local/p1/tool.exe", ""},
      {"vaxo-plugins://local/p1/x", ""},
      {"vaxo-plugins://local/p1/missing.css", ""},
      {"vaxo-plugins://local/p2/a.css", ""},      // the plugin folder is a link
      {"vaxo-plugins://local/p1/l.css", ""},      // the file is a link
      {"vaxo-plugins://local/p1/out/s.css", ""},  // a link on the way
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto answer = fetch(c.url);
    if (c.body.empty()) {
      EXPECT_EQ(answer, std::unexpected(kSchemeFileMissing)) << c.url;
    } else {
      EXPECT_EQ(answer ? answer->body : "refused", c.body) << c.url;
    }
  }
  // A relative path over 200 bytes.
  dir_.write("plugins/p1/" + std::string(196, 'n') + ".css", "long");
  EXPECT_TRUE(fetch("vaxo-plugins://local/p1/" + std::string(196, 'n') + ".css"));
  dir_.write("plugins/p1/y/" + std::string(196, 'n') + ".css", "long");
  EXPECT_FALSE(fetch("vaxo-plugins://local/p1/y/" + std::string(196, 'n') + ".css"));
}

TEST_F(PluginScheme, NoRootRefusesEverythingAndNoUrlIsABadUrl) {
  EXPECT_EQ(serve_plugin_url("vaxo-plugins://local/p1/a.css", std::nullopt),
            std::unexpected(kSchemeFileMissing));
  EXPECT_EQ(serve_plugin_url(std::nullopt, std::nullopt), std::unexpected(kSchemeFileMissing));
  EXPECT_EQ(serve_plugin_url(std::nullopt, root_), std::unexpected(kSchemeBadUrl));
  // The plugins folder itself may not be a link.
  fs::create_directory_symlink(*root_, dir_ / "linked");
  EXPECT_EQ(serve_plugin_url("vaxo-plugins://local/p1/a.css", dir_ / "linked"),
            std::unexpected(kSchemeFileMissing));
}

TEST_F(PluginScheme, AFileOf32MiBIsServedOneByteMoreIsNot) {
  // Sparse files: no disk is used for the zeros.
  fs::resize_file(dir_.write("plugins/p1/big.png", ""), kMaxPluginFileBytes);
  fs::resize_file(dir_.write("plugins/p1/bigger.png", ""), kMaxPluginFileBytes + 1);
  auto big = fetch("vaxo-plugins://local/p1/big.png");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), kMaxPluginFileBytes);
  EXPECT_EQ(big->headers[1].second, "33554432");
  EXPECT_EQ(fetch("vaxo-plugins://local/p1/bigger.png"), std::unexpected(kSchemeFileMissing));
}

TEST(StoppedSchemeTasks, AStoppedTaskStaysStoppedUntilItsIdentityStartsAgain) {
  StoppedSchemeTasks tasks;
  tasks.started(7);
  EXPECT_FALSE(tasks.stopped(7));
  tasks.stop(7);
  EXPECT_TRUE(tasks.stopped(7));
  EXPECT_FALSE(tasks.stopped(8));
  tasks.started(7);  // a new task reusing the identity is served
  EXPECT_FALSE(tasks.stopped(7));
}

TEST(MimeTypes, ExtensionsCompareWithoutCase) {
  EXPECT_EQ(mime_type_for_extension("WOFF2"), "font/woff2");
  EXPECT_EQ(mime_type_for_extension("Svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for_extension("ttf"), "font/ttf");
  EXPECT_EQ(mime_type_for_extension(""), std::nullopt);
  EXPECT_EQ(mime_type_for_extension("exe"), std::nullopt);
}

}  // namespace
}  // namespace kesu::desktop_shell
