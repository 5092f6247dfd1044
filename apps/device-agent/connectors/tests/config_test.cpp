// Loading the chosen connectors from a plugins folder laid out as the desktop shell writes it,
// with secrets sealed under the connectors' master key of a file-backed key store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/testing/scratch_dir.h"
#include "device-agent/connectors/config.h"
#include "device-link/labels.h"
#include "device-link/sealed.h"
#include "platform/linux/file_keychain.h"

namespace kesu::device_agent::connectors {
namespace {

namespace kc = device_link::sealed::macos_keychain;
namespace fs = std::filesystem;

TEST(ConnectorName, LastSegmentMadeUniqueInOrder) {
  struct Case {
    std::vector<std::string_view> ids;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"mail", "team.mail", "team.mail-box"}, {"mail", "mail_2", "mail_box"}},
      {{"team.mail", "mail"}, {"mail", "mail_2"}},
      {{"x.", "y.", "app"}, {"app", "app_2", "app_3"}},
      {{"a.b-c.d-e", "d_e", "d-e"}, {"d_e", "d_e_2", "d_e_3"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> given;
    std::vector<std::string> names;
    for (auto id : c.ids) names.push_back(connector_name_for(id, given));
    EXPECT_EQ(names, c.names);
  }
}

TEST(SecretValues, AnObjectOfTextsOnly) {
  auto values = parse_secret_values(R"({"API_TOKEN":"s1","OTHER":"a\u00e9","API_TOKEN":"s2"})");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 2u);
  EXPECT_EQ(values->at("API_TOKEN").view(), "s2");  // the later value counts
  EXPECT_EQ(values->at("OTHER").view(), "aé");
  EXPECT_TRUE(parse_secret_values("{}"));
  for (auto bad : {R"({"A":1})", R"({"A":null})", R"(["x"])", R"({"A":"x"} 1)", "", "{"})
    EXPECT_FALSE(parse_secret_values(bad)) << bad;
}

class PluginsFolder : public ::testing::Test {
 protected:
  void choose(std::string_view ids_json) {
    dir.write("plugins/plugins-choice.json",
              std::string(R"({"connectors":)") + std::string(ids_json) + R"(,"themes":[]})");
  }
  void manifest(const std::string& folder, const std::string& text) {
    dir.write("plugins/" + folder + "/vaxo-plugin.json", text);
  }
  static std::string connector_manifest(const std::string& id,
                                        const std::string& kind = "connector") {
    return R"({"id":")" + id + R"(","kind":")" + kind +
           R"(","name":"x","connector":{"transport":"stdio","command":"srv","args":["-v"],)"
           R"("secrets":[{"name":"API_TOKEN","env":"API_TOKEN"}]}})";
  }
  // Seals the plaintext for `sealed_for` into the folder of `folder`.
  void seal(const std::string& folder, const std::string& sealed_for, std::string_view plaintext) {
    const std::string label =
        std::string(device_link::labels::kConnectorSecretsRecordPrefix) + sealed_for;
    auto envelope = kc::seal_with_keychain(
        keychain, kc::kConnectorSecretsKey.service, kc::kConnectorSecretsKey.account,
        device_link::labels::bytes(label),
        {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
    ASSERT_TRUE(envelope) << envelope.error();
    dir.write("plugins/" + folder + "/connector-secrets.bin",
              {reinterpret_cast<const char*>(envelope->data()), envelope->size()});
  }
  std::vector<ConnectorConfig> load() { return read_connector_configs(dir / "plugins", keychain); }
  static std::vector<std::string> ids(const std::vector<ConnectorConfig>& configs) {
    std::vector<std::string> out;
    for (const auto& c : configs) out.push_back(c.plugin_id + "=" + c.name);
    return out;
  }

  testing::ScratchDir dir;
  platform::keychain::FileKeychain keychain{dir / "keychain"};
};

TEST_F(PluginsFolder, ChosenValidConnectorsInChoiceOrder) {
  choose(R"(["team.mail","mail","team.mail","Mail","a/b","x..y","team.mail-box","notes",)"
         R"("other","lower","absent","broken","big","exact"])");
  for (auto id : {"mail", "team.mail", "team.mail-box"}) manifest(id, connector_manifest(id));
  manifest("Mail", connector_manifest("Mail"));
  manifest("notes", connector_manifest("notes", "surface"));
  manifest("other", connector_manifest("someone-else"));
  manifest("lower", connector_manifest("lower", "Connector"));
  manifest("broken",
           R"({"id":"broken","kind":"connector","id":"broken","connector":{"transport":"stdio"}})");
  // A manifest of exactly 262144 bytes is read; one byte more and the plugin is left out.
  std::string exact = connector_manifest("exact");
  exact.insert(exact.size() - 1, std::string(262144 - exact.size() - 7, ' ') + R"(,"p":"")");
  ASSERT_EQ(exact.size(), 262144u);
  manifest("exact", exact);
  std::string big = connector_manifest("big");
  big.insert(big.size() - 1, std::string(262145 - big.size() - 7, ' ') + R"(,"p":"")");
  ASSERT_EQ(big.size(), 262145u);
  manifest("big", big);

  const auto configs = load();
  EXPECT_EQ(ids(configs), (std::vector<std::string>{"team.mail=mail", "mail=mail_2",
                                                    "team.mail-box=mail_box", "exact=exact"}));
  ASSERT_FALSE(configs.empty());
  const auto& first = configs[0];
  EXPECT_EQ(first.plugin_dir, dir / "plugins" / "team.mail");
  EXPECT_EQ(first.spec.command, "srv");
  EXPECT_EQ(first.spec.args, std::vector<std::string>{"-v"});
  EXPECT_TRUE(first.secrets.empty());  // no secrets file

  // Reordering the choice swaps the names.
  choose(R"(["mail","team.mail"])");
  EXPECT_EQ(ids(load()), (std::vector<std::string>{"mail=mail", "team.mail=mail_2"}));
}

TEST_F(PluginsFolder, SecretsOpenOnlyForTheirOwnPlugin) {
  choose(R"(["a","b","c","d"])");
  for (auto id : {"a", "b", "c", "d"}) manifest(id, connector_manifest(id));
  seal("a", "a", R"({"API_TOKEN":"S3CRET-VALUE","EMPTY":""})");
  // b holds a copy of a's envelope: its associated data names a, so it does not open for b.
  fs::copy_file(dir / "plugins/a/connector-secrets.bin", dir / "plugins/b/connector-secrets.bin");
  seal("c", "c", R"({"API_TOKEN":5})");  // values must be texts
  dir.write("plugins/d/connector-secrets.bin", "VAXOENC1 not an envelope at all.......");

  const auto configs = load();
  ASSERT_EQ(configs.size(), 4u);
  ASSERT_EQ(configs[0].secrets.size(), 2u);
  EXPECT_EQ(configs[0].secrets.at("API_TOKEN").view(), "S3CRET-VALUE");
  EXPECT_EQ(configs[0].secrets.at("EMPTY").view(), "");
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_TRUE(configs[i].secrets.empty()) << configs[i].plugin_id;

  // Without the master key nothing opens, and looking it up creates none.
  platform::keychain::FileKeychain empty(dir / "other-keychain");
  const auto without = read_connector_configs(dir / "plugins", empty);
  ASSERT_EQ(without.size(), 4u);
  EXPECT_TRUE(without[0].secrets.empty());
  EXPECT_FALSE(fs::exists(dir / "other-keychain"));
}

TEST_F(PluginsFolder, NoChoiceNoConfigurations) {
  EXPECT_TRUE(load().empty());
  choose("[");  // not JSON
  manifest("mail", connector_manifest("mail"));
  EXPECT_TRUE(load().empty());
}

TEST_F(PluginsFolder, FingerprintCoversExactlyTheFilesRead) {
  choose(R"(["mail","mail","Bad","team.mail"])");
  manifest("mail", connector_manifest("mail"));
  seal("mail", "mail", R"({"API_TOKEN":"x"})");
  manifest("unchosen", connector_manifest("unchosen"));
  const auto plugins = dir / "plugins";
  const auto before = discover_chosen_plugins(plugins);
  ASSERT_EQ(before.size(), 5u);  // the choice, then two files of each valid chosen id once
  EXPECT_EQ(before[0].path, plugins / "plugins-choice.json");
  EXPECT_EQ(before[1].path, plugins / "mail" / "vaxo-plugin.json");
  EXPECT_EQ(before[2].path, plugins / "mail" / "connector-secrets.bin");
  EXPECT_EQ(before[3].path, plugins / "team.mail" / "vaxo-plugin.json");
  EXPECT_TRUE(before[1].status && before[2].status);
  EXPECT_FALSE(before[3].status);  // no such file

  // Other files, and plugins not chosen, do not matter.
  dir.write("plugins/mail/readme.txt", "x");
  manifest("unchosen", connector_manifest("unchosen") + " ");
  EXPECT_EQ(discover_chosen_plugins(plugins), before);

  // A changed modification time alone changes it; so does a deleted secrets file.
  timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (plugins / "mail" / "vaxo-plugin.json").c_str(), times, 0), 0);
  const auto touched = discover_chosen_plugins(plugins);
  EXPECT_NE(touched, before);
  EXPECT_EQ(touched[1].status->modified, (FileTime{1'000'000'000, 123}));
  fs::remove(plugins / "mail" / "connector-secrets.bin");
  EXPECT_FALSE(discover_chosen_plugins(plugins)[2].status);

  // Without a readable choice the fingerprint is the choice file's state alone.
  fs::remove(plugins / "plugins-choice.json");
  const auto none = discover_chosen_plugins(plugins);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].status);
}

}  // namespace
}  // namespace kesu::device_agent::connectors
