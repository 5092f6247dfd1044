#include "base/url/url.h"

#include <gtest/gtest.h>

#include <random>

#include "base/url/percent.h"

namespace kesu::base::url {
namespace {

std::string href_of(std::string_view input) {
  auto url = Url::parse(input);
  return url ? url->href() : "error: " + url.error();
}

TEST(UrlParse, FailuresNameTheValidationError) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "missing-scheme-non-relative-URL"},
      {"example.com/x", "missing-scheme-non-relative-URL"},
      {"http://", "host-missing"},
      {"http://user@/", "host-missing"},
      {"http://:80/", "host-missing"},
      {"http://h:65536/", "port-out-of-range"},
      {"http://h:99999999999999999999/", "port-out-of-range"},
      {"http://h:8o/", "port-invalid"},
      {"sc://a b/", "host-invalid-code-point"},
      {"http://a<b/", "domain-invalid-code-point"},
      {"http://a%00b/", "domain-invalid-code-point"},
      {"http://xn--a/", "domain-to-ASCII"},
      {"http://\xE2\x80\x8D/", "domain-to-ASCII"},
      {"http://[::1/", "IPv6-unclosed"},
      {"http://1.2.3.4.5/", "IPv4-too-many-parts"},
      {"http://1.2.3.09/", "IPv4-non-numeric-part"},
      {"http://256.0.0.1/", "IPv4-out-of-range-part"},
      {"http://4294967296/", "IPv4-out-of-range-part"},
      {"http://[1:::2]/", "IPv6-multiple-compression"},
      {"http://[:1]/", "IPv6-invalid-compression"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "IPv6-too-many-pieces"},
      {"http://[1:2:3]/", "IPv6-too-few-pieces"},
      {"http://[::g]/", "IPv6-invalid-code-point"},
      {"http://[::1.2.3.]/", "IPv4-in-IPv6-invalid-code-point"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "IPv4-in-IPv6-too-many-pieces"},
      {"http://[::1.2.3.256]/", "IPv4-in-IPv6-out-of-range-part"},
      {"http://[::1.2.3]/", "IPv4-in-IPv6-too-few-parts"},
  };
  for (const auto& [input, name] : cases) {
    auto url = Url::parse(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error(), name) << input;
  }
}

TEST(UrlParse, AccessorsTellEmptyFromAbsent) {
  auto url = Url::parse("HTTPS://u:p@Example.COM:8443/a/../b?#");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->host_kind(), HostKind::domain);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/b");
  EXPECT_EQ(url->query(), "");
  EXPECT_EQ(url->fragment(), "");
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_EQ(url->href(), "https://u:p@example.com:8443/b?#");

  auto bare = Url::parse("mailto:a@b.c");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host(), std::nullopt);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_TRUE(bare->has_opaque_path());
  EXPECT_EQ(bare->path(), "a@b.c");
  EXPECT_EQ(bare->origin(), "null");

  auto file = Url::parse("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host(), "");
  EXPECT_EQ(file->host_kind(), HostKind::empty);
}

TEST(UrlParse, HostKinds) {
  const std::tuple<std::string_view, HostKind, std::string_view> cases[] = {
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
      {"ws://[0:0::1]:9/", HostKind::ipv6, "[::1]"},
      {"sc://Some%20Host/", HostKind::opaque, "Some%20Host"},
      {"http://B\xC3\xBC" "cher.de/", HostKind::domain, "xn--bcher-kva.de"},
  };
  for (const auto& [input, kind, text] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->host_kind(), kind) << input;
    EXPECT_EQ(url->host(), text) << input;
  }
}

TEST(UrlParse, RelativeReferencesResolveAgainstTheBase) {
  auto base = Url::parse("vaxo-plugins://local/p1/index.html?x#y");
  ASSERT_TRUE(base);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.css", "vaxo-plugins://local/p1/a.css"},
      {"../../../x", "vaxo-plugins://local/x"},
      {"?q", "vaxo-plugins://local/p1/index.html?q"},
      {"#f", "vaxo-plugins://local/p1/index.html?x#f"},
      {"", "vaxo-plugins://local/p1/index.html?x"},
      {"//other/x", "vaxo-plugins://other/x"},
      {"https:x", "https://x/"},
  };
  for (const auto& [input, href] : cases) {
    auto url = Url::parse(input, *base);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
}

// Inputs where Node's URL (and so the differential test's oracle) departs from the URL
// Standard; we follow the Standard.
TEST(UrlParse, FollowsTheStandardWhereNodeDoesNot) {
  // ".." on an empty path still leaves one empty segment.
  EXPECT_EQ(href_of("sc://h/.."), "sc://h/");
  EXPECT_EQ(href_of("sc:/.."), "sc:/");
  EXPECT_EQ(href_of("sc://h/p/../.."), "sc://h/");
  // A label mixing left-to-right and right-to-left letters breaks the Bidi rule.
  EXPECT_EQ(href_of("http://a\xD7\x90.com/"), "error: domain-to-ASCII");
  EXPECT_EQ(href_of("http://\xD7\x90.a\xD7\x90/"), "error: domain-to-ASCII");
}

TEST(UrlParse, IllFormedUtf8ReadsAsReplacementCharacter) {
  EXPECT_EQ(href_of("http://h/\xFF?\xC3#\xED\xA0\x80"),
            "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(href_of("http://\xFF/"), "error: domain-to-ASCII");
}

TEST(UrlParse, EqualityFollowsTheSerialization) {
  EXPECT_EQ(*Url::parse("HTTP://EXAMPLE.com:80/a/./b"), *Url::parse("http://example.com/a/b"));
  EXPECT_NE(*Url::parse("http://h/?"), *Url::parse("http://h/"));
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("file"), std::nullopt);
}

// Inputs stitched from URL-shaped pieces and random bytes: parsing never fails on its own
// output, and a parsed URL serializes to a text that parses back to the same URL.
TEST(UrlParse, SerializationParsesBackToTheSameUrl) {
  const std::string_view pieces[] = {
      "http:", "file:", "sc:", "//", "/", "\\", "..", ".", "%2e", "@", ":", "[", "]", "::1",
      "?", "#", "C|", "h", "0x7f", ".1", "%", "%41", "\t", " ", "\xC3\xA9", "\xFF", "xn--",
      "80", "a", std::string_view("\0", 1), "|", "^",
  };
  const Url bases[] = {*Url::parse("http://h/a/b?q"), *Url::parse("file:///C:/a/b"),
                       *Url::parse("sc://h/a"), *Url::parse("sc:/a")};
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const int count = static_cast<int>(rng() % 10);
    for (int k = 0; k < count; ++k) input += pieces[rng() % std::size(pieces)];
    auto url = i % 2 ? Url::parse(input) : Url::parse(input, bases[rng() % std::size(bases)]);
    if (!url) continue;
    const std::string href = url->href();
    auto again = Url::parse(href);
    ASSERT_TRUE(again) << href;
    EXPECT_EQ(again->href(), href);
  }
}

TEST(PercentEncoding, SetsNestAsBrowsersUseThem) {
  std::string out;
  append_percent_encoded(out, " \"#<>?`{}'/:;=@[\\]^|$%&+,!()~\x7F\xC3\xA9", kPathSet);
  EXPECT_EQ(out, "%20%22%23%3C%3E%3F%60%7B%7D'/:;=@[\\]^|$%&+,!()~%7F%C3%A9");
  out.clear();
  append_percent_encoded(out, " \"#<>?`{}'/:;=@[\\]^|$%&+,!()~", kUserinfoSet);
  EXPECT_EQ(out, "%20%22%23%3C%3E%3F%60%7B%7D'%2F%3A%3B%3D%40%5B%5C%5D%5E%7C$%&+,!()~");
  EXPECT_EQ(percent_decode("%41%4a%zz%4"), "AJ%zz%4");
}

}  // namespace
}  // namespace kesu::base::url
