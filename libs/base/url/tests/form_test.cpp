#include "base/url/form.h"

#include <gtest/gtest.h>

namespace kesu::base::url {
namespace {

TEST(FormSerialize, EncodesAllButUnreservedAndWritesSpaceAsPlus) {
  struct Case {
    std::string name, value, expected;
  };
  const Case cases[] = {
      {"a b", "c+d", "a+b=c%2Bd"},
      {"AZaz09*-._", "~!'()", "AZaz09*-._=%7E%21%27%28%29"},
      {"k", "&=%/?#:@", "k=%26%3D%25%2F%3F%23%3A%40"},
      {"", "", "="},
      {"\xC3\xA9", "\xE2\x82\xAC", "%C3%A9=%E2%82%AC"},
      {"bad\xFF", "\xC3", "bad%EF%BF%BD=%EF%BF%BD"},  // ill-formed UTF-8 becomes U+FFFD
      {"nul\x01\x7F", "\t\n", "nul%01%7F=%09%0A"},
  };
  for (const auto& c : cases) {
    const FormPair pair{c.name, c.value};
    EXPECT_EQ(serialize_form({&pair, 1}), c.expected) << c.expected;
  }
  const std::vector<FormPair> pairs{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(serialize_form(pairs), "a=1&b=2&a=3");
  EXPECT_EQ(serialize_form({}), "");
}

TEST(FormParse, SplitsDecodesAndKeepsBadEscapes) {
  struct Case {
    std::string input;
    std::vector<FormPair> expected;
  };
  const Case cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"x=%zz&y=%2&z=%", {{"x", "%zz"}, {"y", "%2"}, {"z", "%"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"&&k&=v&", {{"k", ""}, {"", "v"}}},
      {"", {}},
      {"e=%C3%A9%e2%82%ac", {{"e", "\xC3\xA9\xE2\x82\xAC"}}},
      {"bad=%FF%C3&x%80=1", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {"x\xEF\xBF\xBD", "1"}}},
      {"%26=%3D", {{"&", "="}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.input), c.expected) << c.input;
}

TEST(Form, RoundTripsArbitraryText) {
  const std::vector<FormPair> pairs{
      {"redirect_uri", "http://127.0.0.1:8123/cb?x=1&y=2"},
      {"scope", "openid profile email"},
      {"  +%&=", "\xE6\x97\xA5\xE6\x9C\xAC \x01"},
  };
  EXPECT_EQ(parse_form(serialize_form(pairs)), pairs);
}

}  // namespace
}  // namespace kesu::base::url
