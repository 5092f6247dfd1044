// The start-up checks: user and console session, system version, endpoint.
#include "launcher/startup/prerequisites.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/sim/sim.h"

namespace kesu::launcher {
namespace {

using namespace std::string_view_literals;

TEST(MacosVersion, NeedsAMajorVersionOf13OrMore) {
  const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> cases[] = {
      {"13.0", std::nullopt},        {"13", std::nullopt},
      {"14.6.1", std::nullopt},      {"26.0", std::nullopt},
      {" 15.1\n", std::nullopt},     {"13.0\0garbage"sv, std::nullopt},
      {"0013.1", std::nullopt},      {"12.7.6", kVersionTooOldText},
      {"13a.1", kVersionTooOldText}, {".13", kVersionTooOldText},
      {"+13.0", kVersionTooOldText}, {"4294967296.0", kVersionTooOldText},
      {"\0"sv, kVersionTooOldText},  {"13.0\xff", kVersionTooOldText},
      {"", kVersionUnreadableText},  {std::nullopt, kVersionUnreadableText},
  };
  for (const auto& [version, problem] : cases) {
    EXPECT_EQ(macos_version_problem(version), problem) << version.value_or("(unreadable)");
  }
}

TEST(ValidateEndpoint, AcceptsCleanHttpsOriginsAndLoopbackHttpForDevelopment) {
  struct Case {
    const char* endpoint;
    bool development;
    const char* result;  // the URL's text, or the reason code
  } cases[] = {
      {"https://API.Example.com:8443/", false, "https://api.example.com:8443/"},
      {"https://api.example.com", false, "https://api.example.com/"},
      {"https://api.example.com:443/", false, "https://api.example.com/"},
      {"https://api.example.com/x", false, "endpoint_not_clean_origin"},
      {"https://api.example.com/?q", false, "endpoint_not_clean_origin"},
      {"https://api.example.com/?", false, "endpoint_not_clean_origin"},
      {"https://api.example.com/#", false, "endpoint_not_clean_origin"},
      {"https://user@api.example.com/", false, "endpoint_not_clean_origin"},
      {"https://:pw@api.example.com/", false, "endpoint_not_clean_origin"},
      {"http://127.0.0.1:9/", true, "http://127.0.0.1:9/"},
      {"http://127.1/", true, "http://127.0.0.1/"},
      {"http://[::1]:8080/", true, "http://[::1]:8080/"},
      {"http://[0:0::1]/", true, "http://[::1]/"},
      {"http://localhost:9/", true, "endpoint_requires_https"},
      {"http://128.0.0.1/", true, "endpoint_requires_https"},
      {"http://[::ffff:127.0.0.1]/", true, "endpoint_requires_https"},
      {"http://127.0.0.1:9/", false, "endpoint_requires_https"},
      {"http://api.example.com/", false, "endpoint_requires_https"},
      {"ftp://127.0.0.1/", true, "endpoint_requires_https"},
      {"wss://api.example.com/", false, "endpoint_requires_https"},
      {"mailto:x", false, "endpoint_not_clean_origin"},
      {"api.example.com", false, "invalid_endpoint"},
      {"https://exa mple.com/", false, "invalid_endpoint"},
      {"", false, "invalid_endpoint"},
  };
  for (const auto& c : cases) {
    auto url = validate_endpoint(c.endpoint, c.development);
    EXPECT_EQ(url ? url->href() : url.error(), c.result) << c.endpoint << " " << c.development;
  }
}

TEST(ConsoleSession, RootNeverPassesAndOtherwiseThePlatformAnswers) {
  const std::string display = R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1,1]}])";
  auto sim = platform::sim::use(*platform::sim::read_scenario(
      display + R"(,"console_session":true,"product_version":"14.6.1"})"));
  ASSERT_TRUE(sim) << sim.error();
  EXPECT_EQ(console_session_ok(), ::geteuid() != 0);
  EXPECT_EQ(check_macos_version(), std::nullopt);

  (*sim)->load(*platform::sim::read_scenario(display + R"(,"console_session":false})"));
  EXPECT_FALSE(console_session_ok());
  (*sim)->load(*platform::sim::read_scenario(display + "}"));
  EXPECT_FALSE(console_session_ok());  // unknown counts as no
  EXPECT_EQ(check_macos_version(), kVersionUnreadableText);
}

}  // namespace
}  // namespace kesu::launcher
