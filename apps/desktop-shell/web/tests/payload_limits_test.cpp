// The list bounds of the rectangles and market sources a page may send.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "desktop-shell/web/payload_limits.h"

namespace kesu::desktop_shell {
namespace {

using Rect = message::InteractiveRect;

TEST(PayloadLimits, Rectangles) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<Rect> rects;
    bool acceptable;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"24", std::vector<Rect>(24, Rect{0, 0, 1, 1}), true},
      {"25", std::vector<Rect>(25, Rect{0, 0, 1, 1}), false},
      {"the far corners", {{-32768, -32768, 32768, 32768}}, true},
      {"right on left", {{5, 0, 5, 1}}, false},
      {"bottom above top", {{0, 5, 1, 4}}, false},
      {"a NaN bottom", {{0, 0, 1, nan}}, false},
      {"an infinite left", {{-inf, 0, 1, 1}}, false},
      {"32768.5", {{0, 0, 32768.5f, 1}}, false},
      {"one bad rectangle after good ones", {{0, 0, 1, 1}, {0, 0, 1, 1}, {1, 0, 0, 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rects_acceptable(c.rects), c.acceptable) << c.what;
}

TEST(PayloadLimits, MarketSources) {
  auto with = [](auto change) {
    MarketSourceRecord s{"src", "名", "https://market.example/", std::nullopt};
    change(s);
    return std::vector<MarketSourceRecord>{s};
  };
  auto cjk = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "市";
    return s;
  };
  struct Case {
    const char* what;
    std::vector<MarketSourceRecord> sources;
    bool acceptable;
  };
  const Case cases[] = {
      {"empty texts (the store judges them)", with([](auto& s) {
         s = {"", "", "", ""};
       }),
       true},
      {"16", std::vector<MarketSourceRecord>(16, with([](auto&) {})[0]), true},
      {"17", std::vector<MarketSourceRecord>(17, with([](auto&) {})[0]), false},
      {"a name of 60 CJK characters (180 bytes)", with([&](auto& s) { s.name = cjk(60); }), true},
      {"61 characters", with([&](auto& s) { s.name = cjk(61); }), false},
      {"an id of 65 bytes", with([](auto& s) { s.id = std::string(65, 'a'); }), false},
      {"a URL of 2049 bytes", with([](auto& s) { s.url = std::string(2049, 'u'); }), false},
      {"a key of 128 bytes", with([](auto& s) { s.public_key_b64 = std::string(128, 'k'); }), true},
      {"a key of 129 bytes", with([](auto& s) { s.public_key_b64 = std::string(129, 'k'); }),
       false},
      {"a NUL in the URL", with([](auto& s) { s.url = std::string("https://m/\0", 11); }), false},
      {"a NUL in the key", with([](auto& s) { s.public_key_b64 = std::string("k\0", 2); }), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(market_sources_acceptable(c.sources), c.acceptable) << c.what;
  }
}

}  // namespace
}  // namespace kesu::desktop_shell
