// The device registration's local part: the registry tool's output read for the platform UUID,
// the fingerprint, the ids the agent accepts, and the refusals that send nothing.
#include "launcher/account/device_registration.h"

#include <gtest/gtest.h>

namespace kesu::launcher {
namespace {

constexpr std::string_view kUuid = "01234567-89ab-cdef-0123-456789abcdef";

TEST(DeviceRegistration, PlatformUuidOfTheRegistryToolsOutput) {
  const std::string typical =
      "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000208, registered, matched>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XXXXX\"\n"
      "      \"IOPlatformUUID\" = \"01234567-89AB-CDEF-0123-456789ABCDEF\"\n"
      "      \"IOPolledInterface\" = \"AppleARMPolledInterface\"\n"
      "    }\n";
  const struct {
    const char* what;
    std::string output;
    std::optional<std::string> uuid;
  } cases[] = {
      {"as ioreg prints it", typical, std::string(kUuid)},
      {"carriage returns", "\"IOPlatformUUID\" = \"ABC\"\r\n", "abc"},
      {"no quotes, blanks", "IOPlatformUUID =   abc  \n", "abc"},
      // Trimmed, unquoted, trimmed: quotes behind blanks stay.
      {"quotes behind blanks", "IOPlatformUUID = \" \"abc\" \" ", "\"abc\""},
      {"up to the next =", "\"IOPlatformUUID\" = \"abc\" = \"def\"", "abc"},
      {"empty value, next line", "\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\" = \"X\"\n", "x"},
      {"only quotes and blanks", "IOPlatformUUID = \"\" \"\"\nIOPlatformUUID = y", "y"},
      {"first such line has no =", "\"IOPlatformUUID\" : \"abc\"\nIOPlatformUUID = \"def\"",
       std::nullopt},
      {"no such line", "\"IOPlatformSerialNumber\" = \"C02\"\n", std::nullopt},
      {"only empty values", "IOPlatformUUID = \"\"\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"ill-formed bytes replaced", "IOPlatformUUID = \"AB\xff\"", "ab\xef\xbf\xbd"},
      {"only ASCII letters lowered", "IOPlatformUUID = \"\xc3\x89T\xc3\x89\"", "\xc3\x89t\xc3\x89"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform_uuid_of(c.output), c.uuid) << c.what;
}

TEST(DeviceRegistration, FingerprintOfPrefixAndUuid) {
  // sha256("vaxo-machine-v1:01234567-89ab-cdef-0123-456789abcdef"), by sha256sum.
  EXPECT_EQ(machine_fingerprint_of("vaxo-machine-v1:", kUuid),
            "27a63347daf15843ac9e9aee322b1352d351e924acfd96582a4dbabc35e281ff");
  // One UUID in either case is one machine.
  EXPECT_EQ(platform_uuid_of("IOPlatformUUID = \"01234567-89AB-CDEF-0123-456789ABCDEF\""),
            platform_uuid_of(std::string("IOPlatformUUID = \"") + std::string(kUuid) + "\""));
}

TEST(DeviceRegistration, DeviceIdsTheAgentAccepts) {
  const struct {
    std::string id;
    bool accepted;
  } cases[] = {
      {"dev-1", true},
      {"tenant/a:b_c-1.2", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a b", false},
      {"..", false},
      {".", false},
      {"...a", true},
      {"dév", false},
      {"a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_acceptable_device_id(c.id), c.accepted) << c.id;
}

TEST(DeviceRegistration, RefusedBeforeAnyRequest) {
  // The endpoint answers nothing: a request would fail with another code.
  const NativeOidcProfile profile{
      .endpoint = base::url::Url::parse("https://127.0.0.1:1/").value(),
      .redirect_uri = base::url::Url::parse("http://127.0.0.1:47811/vaxo-login/").value(),
      .issuer = "https://127.0.0.1:1/oidc",
      .client_id = "desktop",
      .region = "mainland",
      .profile_sha256 = std::string(64, 'c'),
      .provider = "logto",
      .discovery_uri = "https://127.0.0.1:1/oidc/.well-known/openid-configuration",
      .account_base = "https://127.0.0.1:1/account",
      .resource = std::nullopt,
  };
  const struct {
    const char* record;
    const char* code;
  } cases[] = {
      {R"({"registration_pending":true,"user_id":"pending","user_token":"t"})", "invalid_state"},
      {R"({"registration_pending":true,"user_id":"","user_token":"t"})", "invalid_state"},
      {R"({"registration_pending":true,"user_id":"   ","user_token":"t"})", "invalid_state"},
      {R"({"user_id":"u","user_token":"t"})", "invalid_state"},
      {R"({"registration_pending":false,"user_id":"u","user_token":"t"})", "invalid_state"},
      {R"({"registration_pending":true,"user_id":"u"})", "missing_user_token"},
      {R"({"registration_pending":true,"user_id":"u","user_token":5})", "missing_user_token"},
  };
  for (const auto& c : cases) {
    Document record = parse_document(c.record).value();
    const Document before = record;
    auto registered = register_device(profile, record, "Mac");
    ASSERT_FALSE(registered) << c.record;
    EXPECT_EQ(registered.error(),
              (FlowError{c.code, "registration", FlowError::Kind::failed, false}))
        << c.record;
    EXPECT_EQ(record, before);
  }
}

}  // namespace
}  // namespace kesu::launcher
