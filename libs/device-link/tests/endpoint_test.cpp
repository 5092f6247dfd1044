#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "device-link/device_link.h"

namespace kesu::device_link {
namespace {

TEST(ValidateEndpoint, NormalisesAndRefuses) {
  struct Case {
    std::string_view endpoint;
    bool loopback;
    std::string_view expected;  // "" when invalid
  };
  const Case cases[] = {
      {"https://example.com/v1/device", false, "wss://example.com/v1/device"},
      {"HTTPS://Example.COM:443/a", false, "wss://example.com/a"},
      {"https://example.com:8443", false, "wss://example.com:8443/"},
      {"wss://example.com/x", false, "wss://example.com/x"},
      {"wss://203.0.113.5/", false, "wss://203.0.113.5/"},
      {"HTTP://127.0.0.1:8080/", true, "ws://127.0.0.1:8080/"},
      {"HTTP://127.0.0.1:8080/", false, ""},
      {"http://127.0.0.1:80/p", true, "ws://127.0.0.1/p"},
      {"ws://127.1/", true, "ws://127.0.0.1/"},
      {"ws://127.255.255.254/", true, "ws://127.255.255.254/"},
      {"ws://[::1]:9000/", true, "ws://[::1]:9000/"},
      {"ws://[0:0::1]/", true, "ws://[::1]/"},
      {"ws://[::ffff:127.0.0.1]/", true, ""},
      {"ws://128.0.0.1/", true, ""},
      {"ws://localhost:8080/", true, ""},
      {"ws://example.com/", true, ""},
      {"http://example.com/", true, ""},
      {"ws://127.0.0.1/", false, ""},
      {"wss://user@example.com/", false, ""},
      {"wss://user:pw@example.com/", false, ""},
      {"wss://:pw@example.com/", false, ""},
      {"wss://example.com/?q=1", false, ""},
      {"wss://example.com/?", false, ""},
      {"wss://example.com/#", false, ""},
      {"wss://example.com/#top", false, ""},
      {"https://example.com/?", false, ""},
      {"ftp://example.com/", false, ""},
      {"foo://example.com/", true, ""},
      {"file:///tmp/x", true, ""},
      {"example.com", false, ""},
      {"", false, ""},
      {"wss://exa mple.com/", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + (c.loopback ? " with loopback" : ""));
    auto url = validate_endpoint(c.endpoint, c.loopback);
    if (c.expected.empty()) {
      EXPECT_FALSE(url) << url->href();
    } else {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->href(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kesu::device_link
