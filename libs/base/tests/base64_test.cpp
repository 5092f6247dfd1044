#include "base/base64.h"

#include <gtest/gtest.h>

namespace kesu::base::base64 {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(encode_standard(bytes(plain)), coded);
    auto back = decode_standard(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(text(*back), plain);
  }
}

TEST(Base64, UrlSafeHasNoPaddingAndItsOwnAlphabet) {
  const std::uint8_t raw[] = {0xfb, 0xff, 0xbf, 0x01};
  EXPECT_EQ(encode_url(raw), "-_-_AQ");
  EXPECT_EQ(encode_standard(raw), "+/+/AQ==");
  auto back = decode_url("-_-_AQ");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::uint8_t>(std::begin(raw), std::end(raw)));
  EXPECT_EQ(encode_url_secret(raw).view(), "-_-_AQ");
}

TEST(Base64, RefusesNonCanonicalStandardTexts) {
  for (std::string_view bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Zm8", "Z===", "====", "Zm9v\n",
                               " Zm9v", "Zm-v", "Zm_v", "Zg==Zg==", "Zm=v", "=Zm9"}) {
    EXPECT_FALSE(decode_standard(bad)) << bad;
  }
}

TEST(Base64, RefusesNonCanonicalUrlTexts) {
  for (std::string_view bad : {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "Zm+v", "Zm/v", "Zm9v ", "A"}) {
    EXPECT_FALSE(decode_url(bad)) << bad;
    EXPECT_FALSE(decode_url_secret(bad)) << bad;
  }
  EXPECT_TRUE(decode_url("Zg"));
  EXPECT_TRUE(decode_url("Zm8"));
  EXPECT_TRUE(decode_url(""));
}

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    auto s = encode_standard(data);
    auto u = encode_url(data);
    EXPECT_EQ(s.size(), standard_length(data.size()));
    EXPECT_EQ(u.size(), url_length(data.size()));
    EXPECT_EQ(decode_standard(s), data);
    EXPECT_EQ(decode_url(u), data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace kesu::base::base64
