// The device agent reads the connector and remote-control members of the manifests the shell
// writes, with its own readers: both must see the same values.
#include <gtest/gtest.h>

#include "desktop-shell/records/choice.h"
#include "desktop-shell/records/manifest.h"
#include "desktop-shell/records/tests/temp_folder.h"
#include "device-link/protocol/agent_files.h"

namespace kesu::desktop_shell {
namespace {

namespace protocol = device_link::protocol;

Manifest base(PluginKind kind) {
  Manifest m;
  m.schema = 1;
  m.id = kind == PluginKind::RemoteControl ? "vaxo.remote-control" : "my.tools";
  m.name = "名字 \"q\"";
  m.version = "1.0.0";
  m.description = "tab\there";
  m.kind = kind;
  return m;
}

TEST(AgentReaders, ReadTheConnectorAndRemoteControlMembersAsWritten) {
  std::vector<Manifest> manifests;
  for (const Connector& c : {
           Connector{"stdio", std::nullopt, "/usr/bin/tool", {"--flag", "a b", "中"}, {}},
           Connector{"builtin",
                     std::nullopt,
                     "builtin:files",
                     {},
                     {{"token", "Token", std::nullopt, "TOKEN", "tk-"}}},
           Connector{"http",
                     "https://mcp.example/v1?x=1",
                     std::nullopt,
                     {},
                     {{"a", "", "X-Api-Key", std::nullopt, std::nullopt},
                      {"b", "B", "Authorization", std::nullopt, "Bearer "}}},
       }) {
    Manifest m = base(PluginKind::Connector);
    m.connector = c;
    manifests.push_back(m);
  }
  for (const char* mode : {"builtin_e2e_v1", "other"}) {
    Manifest m = base(PluginKind::RemoteControl);
    m.remote_control = RemoteControlPlugin{mode};
    manifests.push_back(m);
  }

  for (const Manifest& m : manifests) {
    const std::string text = encode_manifest(m);
    SCOPED_TRACE(text);
    auto agent = protocol::Manifest::deserialize(text);
    ASSERT_TRUE(agent) << agent.error().message;
    EXPECT_EQ(agent->id, m.id);
    EXPECT_EQ(agent->kind, m.kind == PluginKind::Connector ? "connector" : "remote_control");
    ASSERT_EQ(agent->connector.has_value(), m.connector.has_value());
    if (m.connector) {
      const Connector& c = *m.connector;
      EXPECT_EQ(agent->connector->transport, c.transport);
      EXPECT_EQ(agent->connector->url, c.url);
      EXPECT_EQ(agent->connector->command, c.command);
      EXPECT_EQ(agent->connector->args, c.args);
      ASSERT_EQ(agent->connector->secrets.size(), c.secrets.size());
      for (std::size_t i = 0; i < c.secrets.size(); ++i) {
        EXPECT_EQ(agent->connector->secrets[i].name, c.secrets[i].name);
        EXPECT_EQ(agent->connector->secrets[i].header, c.secrets[i].header);
        EXPECT_EQ(agent->connector->secrets[i].env, c.secrets[i].env);
        EXPECT_EQ(agent->connector->secrets[i].prefix, c.secrets[i].prefix);
      }
    }

    auto remote = protocol::RemotePluginManifest::deserialize(text);
    ASSERT_TRUE(remote) << remote.error().message;
    EXPECT_EQ(remote->schema, m.schema);
    EXPECT_EQ(remote->id, m.id);
    ASSERT_EQ(remote->remote_control.has_value(), m.remote_control.has_value());
    if (m.remote_control) {
      EXPECT_EQ(remote->remote_control->mode, m.remote_control->mode);
    }
  }
}

using ChoiceForTheAgent = testing::TempFolder;

// The agent takes `connectors` alone from the choice file the shell saves; a choice without
// connectors leaves the member out, which the agent reads as no connector.
TEST_F(ChoiceForTheAgent, ReadsTheConnectorsAsSaved) {
  Choice with_connectors;
  with_connectors.connectors = {"b.tools", "a.tools", "名"};
  with_connectors.start_page = true;
  Choice with_everything = with_connectors;
  with_everything.companion = "c";
  with_everything.uninstalled_official_companions = {"vaxo.default-companion"};
  for (const Choice& choice : {Choice{}, with_connectors, with_everything}) {
    ASSERT_TRUE(save_choice(dir_, choice));
    auto agent = protocol::read_plugins_choice(dir_ / kChoiceFile);
    ASSERT_TRUE(agent) << encode_choice(choice).value_or("");
    EXPECT_EQ(agent->connectors, choice.connectors);
  }
}

}  // namespace
}  // namespace kesu::desktop_shell
