// Market sources (the URL rule, the list rules, the file) and the plugins written from market
// entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/market.h"
#include "desktop-shell/plugins/tests/manifests.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
using kesu::testing::names_in;
using kesu::testing::read_bytes;
using testing::put_file;

MarketSourceRecord source(std::string id, std::string url = "https://market.example/index.json") {
  return {std::move(id), "Market", std::move(url), std::nullopt};
}

std::vector<MarketSourceRecord> sources(std::size_t n) {
  std::vector<MarketSourceRecord> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(source("m" + std::to_string(i)));
  return list;
}

TEST(MarketUrl, Rule) {
  const std::string path_to_2048 = "https://a.com/" + std::string(2048 - 14, 'p');
  struct Row {
    std::string url;
    bool ok;
  } rows[] = {
      {"https://market.example/index.json", true},
      {"HTTPS://Market.Example:8443/x?q=1&r", true},
      {"https:example.com", true},
      {"https://@a.com", true},
      {"https:\\\\a.com\\x", true},
      {"https://[::1]/", true},
      {"https://1.2.3.4/", true},
      {"https://a.com/\u00e9t\u00e9", true},
      {path_to_2048, true},
      {path_to_2048 + "p", false},
      {"", false},
      {"http://a.com/", false},
      {"wss://a.com/", false},
      {"file:///etc/passwd", false},
      {"https://u@a.com", false},
      {"https://u:p@a.com", false},
      {"https://:p@a.com", false},
      {"https://a.com#", false},
      {"https://a.com/#top", false},
      {"https://a.com/ x", false},
      {"https://a.com/\tx", false},
      {"https://a.com/\u00a0", false},
      {"https://a.com/\u2028", false},
      {"https://a.com/\u3000", false},
      {"https://a.com/\u0085", false},
      {"https://a.com/\x7f", false},
      {"https://", false},
      {"https://a b.com/", false},
      {"//a.com/", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_market_url(row.url), row.ok) << row.url;
}

TEST(MarketSources, ListRules) {
  auto with = [](auto change) {
    std::vector<MarketSourceRecord> list = sources(2);
    change(list);
    return validate_market_sources(list).value_or("ok");
  };
  using L = std::vector<MarketSourceRecord>&;
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "\u5e02";
  EXPECT_EQ(validate_market_sources(sources(16)).value_or("ok"), "ok");
  EXPECT_EQ(validate_market_sources(sources(17)).value_or("ok"), "market_sources_too_many");
  EXPECT_EQ(with([&](L l) { l[1].name = chinese; }), "ok");
  EXPECT_EQ(with([&](L l) { l[1].name = chinese + "\u5e02"; }), "market_source_invalid");
  EXPECT_EQ(with([](L l) { l[1].name = " \u3000 "; }), "market_source_invalid");
  EXPECT_EQ(with([](L l) { l[1].name = "Mar\u0085ket"; }), "market_source_invalid");
  EXPECT_EQ(with([](L l) { l[1].id = "Market"; }), "market_source_invalid");
  EXPECT_EQ(with([](L l) { l[1].id = "a..b"; }), "market_source_invalid");
  EXPECT_EQ(with([](L l) { l[1].url = "https://a.com#"; }), "market_source_url_invalid");
  EXPECT_EQ(with([](L l) { l[1].public_key_b64 = std::string(128, 'A'); }), "ok");
  EXPECT_EQ(with([](L l) { l[1].public_key_b64 = "a+-/=_Z9"; }), "ok");
  EXPECT_EQ(with([](L l) { l[1].public_key_b64 = std::string(129, 'A'); }),
            "market_source_key_invalid");
  EXPECT_EQ(with([](L l) { l[1].public_key_b64 = ""; }), "market_source_key_invalid");
  EXPECT_EQ(with([](L l) { l[1].public_key_b64 = "ab c"; }), "market_source_key_invalid");
  EXPECT_EQ(with([](L l) { l[1].id = l[0].id; }), "market_source_duplicate_id");
  // The first failing record decides, in record order.
  EXPECT_EQ(with([](L l) {
              l[0].url = "http://a.com";
              l[1].id = "BAD";
            }),
            "market_source_url_invalid");
}

class MarketFiles : public ::testing::Test {
 protected:
  std::vector<MarketSourceRecord> load() const { return load_market_sources(profile_); }
  void put(std::string_view text) const { put_file(profile_ / "market-sources.json", text); }

  kesu::testing::ScratchDir scratch_;
  fs::path profile_ = scratch_ / "profile";
  fs::path plugins_ = scratch_ / "plugins";
};

TEST_F(MarketFiles, WhatReadsBack) {
  std::vector<MarketSourceRecord> list = sources(2);
  list[1].public_key_b64 = "a2V5";
  ASSERT_TRUE(save_market_sources(profile_, list));
  EXPECT_EQ(load(), list);
  EXPECT_EQ(read_bytes(profile_ / "market-sources.json"),
            "[\n  {\n    \"id\": \"m0\",\n    \"name\": \"Market\",\n"
            "    \"url\": \"https://market.example/index.json\"\n  },\n  {\n"
            "    \"id\": \"m1\",\n    \"name\": \"Market\",\n"
            "    \"url\": \"https://market.example/index.json\",\n"
            "    \"public_key_b64\": \"a2V5\"\n  }\n]");

  // Any bad record, count or member discards the whole file.
  const std::string row = R"({"id":"m","name":"M","url":"https://a.com/"})";
  struct Case {
    std::string text;
    std::size_t count;
  } cases[] = {
      {R"([["a","A","https://a.com/"],["b","B","https://b.com/",null],["c","C","https://c.com/","k"]])",
       3},
      {"[" + row + R"(,{"id":"n","name":"N","url":"https://a.com/","extra":1}])", 0},
      {"[" + row + "," + row + "]", 0},
      {R"([{"id":"m","name":"M","url":"https://a.com/","url":"https://b.com/"}])", 0},
      {R"([{"id":"m","name":"M"}])", 0},
      {"[" + row + "] x", 0},
      {"[]", 0},
  };
  for (const Case& c : cases) {
    put(c.text);
    EXPECT_EQ(load().size(), c.count) << c.text;
  }
  std::string sixteen_last_bad = encode_market_sources(sources(15));
  sixteen_last_bad.insert(sixteen_last_bad.size() - 2,
                          R"(,{"id":"z","name":"Z","url":"http://z.com/"})");
  put(sixteen_last_bad);
  EXPECT_EQ(load().size(), 0u);
  put(encode_market_sources(sources(17)));
  EXPECT_EQ(load().size(), 0u);
  put(encode_market_sources(sources(3)) + std::string(65536, ' '));
  EXPECT_EQ(load().size(), 0u);

  // A link to a good file reads as empty.
  put_file(scratch_ / "elsewhere.json", encode_market_sources(sources(1)));
  fs::remove(profile_ / "market-sources.json");
  fs::create_symlink(scratch_ / "elsewhere.json", profile_ / "market-sources.json");
  EXPECT_EQ(load().size(), 0u);
}

TEST_F(MarketFiles, RefusedListsLeaveTheFile) {
  ASSERT_TRUE(save_market_sources(profile_, sources(3)));
  const std::string before = read_bytes(profile_ / "market-sources.json");
  EXPECT_EQ(save_market_sources(profile_, sources(17)).error(), "market_sources_too_many");
  std::vector<MarketSourceRecord> twice = sources(2);
  twice.push_back(twice[0]);
  EXPECT_EQ(save_market_sources(profile_, twice).error(), "market_source_duplicate_id");
  EXPECT_EQ(read_bytes(profile_ / "market-sources.json"), before);
  ASSERT_TRUE(save_market_sources(profile_, {}));
  EXPECT_EQ(read_bytes(profile_ / "market-sources.json"), "[]");
}

TEST_F(MarketFiles, EntriesBecomeManifestOnlyPlugins) {
  fs::create_directories(plugins_);
  const Menu menu{{{"Summarise", "Summarise the page"}}};
  auto written = market_install_menu(plugins_, {"team.menu", "  Menu  ", "", "me", "d"}, menu);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->name, "Menu");
  EXPECT_EQ(written->version, "1.0.0");
  EXPECT_EQ(names_in(plugins_ / "team.menu"), std::vector<std::string>{"vaxo-plugin.json"});
  EXPECT_EQ(market_install_menu(plugins_, {"team.empty", "E", "", "", ""}, Menu{}).error(),
            "plugin_menu_invalid");

  Theme theme;
  theme.vars["--bg"] = "#000";
  ASSERT_TRUE(market_install_theme(plugins_, {"team.look", "Dark", "1.0", "", ""}, theme));
  theme.vars["--bg"] = "#fff";
  ASSERT_TRUE(market_install_theme(plugins_, {"team.look", "Light", "1.1", "", ""}, theme));
  EXPECT_EQ(find_installed_plugin(plugins_, "team.look")->manifest.name, "Light");
  Theme pictured = theme;
  pictured.background = "bg.png";
  EXPECT_EQ(market_install_theme(plugins_, {"team.look", "P", "", "", ""}, pictured).error(),
            "plugin_background_invalid");
  EXPECT_EQ(find_installed_plugin(plugins_, "team.look")->manifest.name, "Light");

  const RemoteControlPlugin rc{"builtin_e2e_v1"};
  EXPECT_EQ(market_install_remote_control(plugins_, {"team.look", "R", "", "", ""}, rc).error(),
            "plugin_id_invalid");
  EXPECT_EQ(find_installed_plugin(plugins_, "team.look")->manifest.kind, PluginKind::Theme);
  EXPECT_EQ(market_install_remote_control(plugins_, {"vaxo.remote-control", "R", "", "", ""},
                                          RemoteControlPlugin{"other"})
                .error(),
            "plugin_remote_control_invalid");
  auto remote =
      market_install_remote_control(plugins_, {"vaxo.remote-control", "Remote", "", "", ""}, rc);
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->kind, PluginKind::RemoteControl);
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
