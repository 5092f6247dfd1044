#include "desktop-shell/records/config.h"

#include <gtest/gtest.h>

#include "desktop-shell/records/tests/shown.h"
#include "desktop-shell/records/tests/temp_folder.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

const std::string kMinimal =
    R"({"endpoint":"https://h/","device_id":"d1","first_enrollment":false,)"
    R"("identity_issuer":null,"identity_account_base":null})";
const std::string kMinimalThenMore = kMinimal + " x";
const std::string kKeys =
    "one of `endpoint`, `device_id`, `first_enrollment`, `identity_issuer`, "
    "`identity_account_base`";

TEST(Config, ReadsByTheRecordsRules) {
  const Case cases[] = {
      {"config", R"({"endpoint":"https://h/","device_id":"d1"})", kMinimal},
      {"config", R"({"device_id":"d1","identity_issuer":null,"endpoint":"https://h/"})", kMinimal},
      {"config", R"(["https://h/","d1",true,"https://id/","https://acct/"])",
       R"({"endpoint":"https://h/","device_id":"d1","first_enrollment":true,)"
       R"("identity_issuer":"https://id/","identity_account_base":"https://acct/"})"},
      {"config", R"({"endpoint":"https://h/","device_id":"d1","tenant_id":"t"})",
       "refused: unknown field `tenant_id`, expected " + kKeys + " at line 1 column 53"},
      {"config", R"({"endpoint":"a","endpoint":"a"})",
       "refused: duplicate field `endpoint` at line 1 column 26"},
      {"config", R"({"identity_issuer":"i"})",
       "refused: missing field `endpoint` at line 1 column 23"},
      {"config", R"({"endpoint":"e"})", "refused: missing field `device_id` at line 1 column 16"},
      {"config", R"({"endpoint":null,"device_id":"d"})",
       "refused: invalid type: null, expected a string at line 1 column 16"},
      {"config", R"({"endpoint":"e","device_id":"d","first_enrollment":1})",
       "refused: invalid type: integer `1`, expected a boolean at line 1 column 52"},
      // The array form: the first two must be there, the last must fill its place.
      {"config", "[]",
       "refused: invalid length 0, expected struct Config with 5 elements at line 1 column 2"},
      {"config", R"(["e"])",
       "refused: invalid length 1, expected struct Config with 5 elements at line 1 column 5"},
      {"config", R"(["e","d"])",
       "refused: invalid length 4, expected struct Config with 5 elements at line 1 column 9"},
      {"config", R"(["e","d",false,null])",
       "refused: invalid length 4, expected struct Config with 5 elements at line 1 column 20"},
      {"config", R"(["e","d",false,null,null,1])",
       "refused: trailing characters at line 1 column 26"},
      {"config", R"("e")",
       R"(refused: invalid type: string "e", expected struct Config at line 1 column 3)"},
      {"config", kMinimalThenMore, "refused: trailing characters at line 1 column 121"},
  };
  testing::expect_shown(cases);
}

class ShellConfigTest : public testing::TempFolder {
 protected:
  std::expected<Config, std::string> read(std::string_view text, bool allow = false,
                                          std::size_t size = 0) {
    return read_shell_config(put("shell.json", text, size), allow);
  }
  static std::string code(const std::expected<Config, std::string>& r) {
    return r ? "ok" : r.error();
  }
};

TEST_F(ShellConfigTest, FileSizeAndPresence) {
  const std::string text = R"({"endpoint":"https://h/","device_id":"d1"})";
  EXPECT_EQ(code(read(text, false, 16384)), "ok");
  EXPECT_EQ(code(read(text, false, 16385)), "invalid_config");
  EXPECT_EQ(code(read_shell_config(std::nullopt, false)), "missing_config");
  EXPECT_EQ(code(read_shell_config(dir_ / "absent.json", false)), "config_unavailable");
  EXPECT_EQ(code(read_shell_config(dir_, false)), "config_unavailable");  // a folder
  EXPECT_EQ(code(read_shell_config(std::string("shell\0.json", 11), false)), "config_unavailable");
  // An oversize file is told by its size, readable or not.
  const auto unreadable = put("unreadable.json", text, 16385);
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  EXPECT_EQ(code(read_shell_config(unreadable, false)), "invalid_config");

  // Links are followed.
  std::filesystem::create_symlink(put("real.json", text), dir_ / "linked.json");
  EXPECT_EQ(code(read_shell_config(dir_ / "linked.json", false)), "ok");

  auto config =
      read(R"({"endpoint":"https://h/","device_id":"d1","identity_issuer":"https://id/"})");
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->first_enrollment);
  EXPECT_EQ(config->identity_issuer, "https://id/");
  EXPECT_FALSE(config->identity_account_base);
}

TEST_F(ShellConfigTest, ChecksInTheOrderOfTheSteps) {
  struct Row {
    std::string endpoint;
    std::string device_id;
    bool allow;
    std::string code;
  };
  const std::string id128(128, 'a');
  const Row rows[] = {
      {"https://h/", id128, false, "ok"},
      {"https://h/", id128 + "a", false, "invalid_device_id"},
      {"https://h/", "", false, "invalid_device_id"},
      {"https://h/", "a.b", false, "invalid_device_id"},
      {"https://h/", "a b", false, "invalid_device_id"},
      {"https://h/", "A-z_09", false, "ok"},
      // A bad device id is told before a bad endpoint.
      {"nonsense", "a.b", false, "invalid_device_id"},
      {"nonsense", "d", false, "invalid_endpoint"},
      {"https://h/?q", "d", false, "invalid_endpoint"},
      {"https://h/?", "d", false, "invalid_endpoint"},
      {"https://h/#", "d", false, "invalid_endpoint"},
      {"https://h/#f", "d", false, "invalid_endpoint"},
      {"https://u@h/", "d", false, "invalid_endpoint"},
      {"https://u:p@h/", "d", false, "invalid_endpoint"},
      {"https://:p@h/", "d", false, "invalid_endpoint"},
      // A password present but empty: the parsed URL no longer shows it.
      {"https://:@h/", "d", false, "invalid_endpoint"},
      {"https://u:@h/", "d", false, "invalid_endpoint"},
      {"http://:@127.0.0.1/", "d", true, "invalid_endpoint"},
      {"https://@h/", "d", false, "ok"},      // an empty user name and no password
      {"https://h/a:b@c", "d", false, "ok"},  // "@" in the path is no credential
      {"https://h:8443/base/path", "d", false, "ok"},
      {"https://h/", "d", true, "ok"},
      {"http://127.0.0.1:8080", "d", false, "tls_required"},
      {"http://127.0.0.1:8080", "d", true, "ok"},
      {"http://127.0.0.2/x", "d", true, "ok"},
      {"http://127.1/", "d", true, "ok"},  // 127.0.0.1 in a shorthand
      {"http://[::1]:9/", "d", true, "ok"},
      {"http://[::2]/", "d", true, "tls_required"},
      {"http://128.0.0.1/", "d", true, "tls_required"},
      {"http://localhost/", "d", true, "tls_required"},
      {"http://127.0.0.1.example/", "d", true, "tls_required"},
      {"ws://127.0.0.1/", "d", true, "tls_required"},
      {"file:///etc/passwd", "d", true, "tls_required"},
      {"mailto:x", "d", true, "tls_required"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.endpoint + " " + r.device_id);
    const std::string text =
        R"({"endpoint":")" + r.endpoint + R"(","device_id":")" + r.device_id + R"("})";
    EXPECT_EQ(code(read(text, r.allow)), r.code);
  }
  EXPECT_EQ(code(read(R"({"endpoint":"https://h/","device_id":"d","x":1})")), "invalid_config");
}

}  // namespace
}  // namespace kesu::desktop_shell
