// Connector plugins added from the page: the manifest made of the request, the sealed secrets
// file (opened here with the key store's key, as the agent opens it) and the choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/plugins/connectors.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/tests/manifests.h"
#include "device-link/labels.h"
#include "device-link/sealed.h"
#include "platform/sim/memory_keychain.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
namespace kc = device_link::sealed::macos_keychain;
using kesu::testing::mode_of;
using kesu::testing::names_in;
using kesu::testing::read_bytes;
using testing::lay_out;
using testing::manifest_of;

ConnectorSecret env_secret(std::string name, std::string env) {
  return {std::move(name), "Key", std::nullopt, std::move(env), std::nullopt};
}

ConnectorAddRequest stdio_request(std::vector<ConnectorSecret> declared,
                                  std::vector<std::pair<std::string, std::string>> values) {
  ConnectorAddRequest r;
  r.id = "acme.tool";
  r.name = "Acme";
  r.connector = Connector{"stdio", std::nullopt, "true", {}, std::move(declared)};
  for (auto& [name, value] : values) r.secrets.emplace(name, base::SecretString::from(value));
  return r;
}

class Connectors : public ::testing::Test {
 protected:
  std::string add(ConnectorAddRequest request) {
    auto added = add_connector_plugin(dir_, keychain_, std::move(request));
    return added ? added->id : added.error();
  }
  // The plaintext of a plugin's secrets file opened for `id`, or the opener's code.
  std::string open_secrets(const std::string& folder, std::string_view id) {
    const std::string sealed = read_bytes(dir_ / folder / "connector-secrets.bin");
    const std::string aad = connector_secrets_associated_data(id);
    auto plain = kc::unseal_with_keychain(
        keychain_, kc::kConnectorSecretsKey.service, kc::kConnectorSecretsKey.account,
        device_link::labels::bytes(aad), device_link::labels::bytes(sealed));
    return plain ? std::string(plain->view()) : plain.error();
  }

  kesu::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.root();
  platform::keychain::MemoryKeychain keychain_;
};

TEST_F(Connectors, SecretsAreSealedForThePluginInNameOrder) {
  auto request = stdio_request({env_secret("b", "B"), env_secret("api_key", "API_KEY")},
                               {{"b", "x\"y"}, {"api_key", "line\nnext\x01"}});
  ASSERT_EQ(add(std::move(request)), "acme.tool");
  EXPECT_EQ(open_secrets("acme.tool", "acme.tool"), R"({"api_key":"line\nnext\u0001","b":"x\"y"})");
  EXPECT_EQ(open_secrets("acme.tool", "acme.other"), "sealed_decrypt_failed");
  EXPECT_EQ(mode_of(dir_ / "acme.tool/connector-secrets.bin"), 0600u);
  EXPECT_EQ(load_choice(dir_).connectors, std::vector<std::string>{"acme.tool"});
  const std::string manifest = read_bytes(dir_ / "acme.tool/vaxo-plugin.json");
  EXPECT_EQ(manifest.find("x\\\"y"), std::string::npos);
  EXPECT_EQ(manifest.find("line"), std::string::npos);

  // Added again under the same id: replaced, listed once.
  ASSERT_EQ(add(stdio_request({env_secret("b", "B")}, {{"b", "z"}})), "acme.tool");
  EXPECT_EQ(open_secrets("acme.tool", "acme.tool"), R"({"b":"z"})");
  EXPECT_EQ(load_choice(dir_).connectors, std::vector<std::string>{"acme.tool"});
}

TEST_F(Connectors, SecretValueRules) {
  const std::string at_limit(4096, 'k');
  struct Row {
    const char* what;
    std::vector<ConnectorSecret> declared;
    std::vector<std::pair<std::string, std::string>> values;
    std::string code;
  } rows[] = {
      {"a value for an undeclared name",
       {env_secret("a", "A")},
       {{"a", "1"}, {"zz", "1"}},
       "connector_invalid"},
      {"a declared secret without value",
       {env_secret("a", "A"), env_secret("b", "B")},
       {{"a", "1"}},
       "connector_invalid"},
      {"an empty value", {env_secret("a", "A")}, {{"a", ""}}, "connector_invalid"},
      {"4,097 bytes", {env_secret("a", "A")}, {{"a", at_limit + "k"}}, "connector_invalid"},
      {"values without declarations", {}, {{"a", "1"}}, "connector_invalid"},
      {"a header on a stdio connector",
       {{"a", "Key", std::string("X-Key"), std::nullopt, std::nullopt}},
       {{"a", "1"}},
       "connector_invalid"},
      {"4,096 bytes", {env_secret("a", "A")}, {{"a", at_limit}}, "acme.tool"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(add(stdio_request(row.declared, row.values)), row.code);
    if (row.code != "acme.tool") {
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
    }
  }
}

TEST_F(Connectors, RefusedKeyStoreWritesNothing) {
  keychain_.script_copy(-25308);
  EXPECT_EQ(add(stdio_request({env_secret("a", "A")}, {{"a", "1"}})), "connector_secret_failed");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
}

TEST_F(Connectors, ManifestMadeOfTheRequest) {
  file_seam::ScopedClock clock([] { return std::uint64_t{1700000000000}; });
  ConnectorAddRequest r;
  r.name = " \x01\t ";
  r.author = std::string(61, 'a');
  r.connector = Connector{"stdio", std::nullopt, "node", {"server.js", "--quiet"}, {}};
  auto added = add_connector_plugin(dir_, keychain_, std::move(r));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->id, "user.connector-1700000000000");
  EXPECT_EQ(added->name, "连接");
  EXPECT_EQ(added->version, "1.0.0");
  EXPECT_EQ(added->author, std::string(60, 'a'));
  EXPECT_EQ(added->description, "node server.js --quiet");
  EXPECT_EQ(names_in(dir_ / added->id), std::vector<std::string>{"vaxo-plugin.json"});

  ConnectorAddRequest http;
  http.id = "team.web";
  http.name = "Web";
  http.description = "  ";
  http.connector = Connector{"http", "https://tools.example/mcp", std::nullopt, {}, {}};
  auto web = add_connector_plugin(dir_, keychain_, std::move(http));
  ASSERT_TRUE(web) << web.error();
  EXPECT_EQ(web->description, "https://tools.example/mcp");
  EXPECT_EQ((std::vector<std::string>{"user.connector-1700000000000", "team.web"}),
            load_choice(dir_).connectors);

  ConnectorAddRequest long_text = stdio_request({}, {});
  long_text.description = std::string(301, 'd');
  long_text.version = "1.2.x!";
  EXPECT_EQ(add(std::move(long_text)), "plugin_version_invalid");
  long_text = stdio_request({}, {});
  long_text.description = std::string(301, 'd');
  auto cut = add_connector_plugin(dir_, keychain_, std::move(long_text));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->description, std::string(300, 'd'));
}

// A fresh id that names an installed plugin, or one being written, removed or set aside, would
// replace that plugin and its secrets: the number is raised past them.
TEST_F(Connectors, FreshIdNeverReplacesAPlugin) {
  file_seam::ScopedClock clock([] { return std::uint64_t{5}; });
  lay_out(dir_, manifest_of(PluginKind::Connector, "user.connector-5", "Mine"));
  testing::put_file(dir_ / "user.connector-5/connector-secrets.bin", "sealed");
  fs::create_directory(dir_ / ".replaced-user.connector-6");
  fs::create_directory(dir_ / ".removing-user.connector-7");
  ConnectorAddRequest r = stdio_request({}, {});
  r.id.reset();
  auto added = add_connector_plugin(dir_, keychain_, std::move(r));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->id, "user.connector-8");
  EXPECT_EQ(read_bytes(dir_ / "user.connector-5/connector-secrets.bin"), "sealed");
}

TEST(CleanDisplayName, Rules) {
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"", "连接"},
      {" \x01\x7f \u3000", "连接"},
      {"  Mail\n tools ", "Mail tools"},
      {std::string(80, 'x'), std::string(60, 'x')},
      {std::string(59, 'x') + "\x02\x02" + "yz", std::string(59, 'x') + "y"},
      {"\u00a0名字\u0085", "名字"},
  };
  for (const auto& row : rows) EXPECT_EQ(clean_display_name(row.in, "连接"), row.out) << row.in;
}

}  // namespace
}  // namespace kesu::desktop_shell::plugins
