// The remote-control plugin gate over manifests as the shell's store may hold them.
#include "device-agent/remote/plugin_gate.h"

#include <gtest/gtest.h>

#include "base/testing/scratch_dir.h"

namespace kesu::device_agent::remote {
namespace {

using kesu::testing::ScratchDir;

constexpr std::string_view kGood =
    R"({"schema":1,"id":"vaxo.remote-control","kind":"remote_control",)"
    R"("remote_control":{"mode":"builtin_e2e_v1"}})";

// The manifest padded with trailing spaces to exactly `size` bytes.
std::string padded(std::size_t size) {
  std::string text(kGood);
  text.resize(size, ' ');
  return text;
}

TEST(RemotePluginGate, Manifests) {
  struct Case {
    const char* name;
    std::string manifest;
    bool enabled;
  };
  const Case cases[] = {
      {"the plugin", std::string(kGood), true},
      {"extra name and version",
       R"({"name":"Remote","version":"1.2.0","schema":1,"id":"vaxo.remote-control",)"
       R"("kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1","extra":[1]}})",
       true},
      {"array form", R"([1,"vaxo.remote-control","remote_control",{"mode":"builtin_e2e_v1"}])",
       true},
      {"65,536 bytes", padded(65536), true},
      {"65,537 bytes", padded(65537), false},
      {"schema 2",
       R"({"schema":2,"id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}})",
       false},
      {"schema \"1\"",
       R"({"schema":"1","id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}})",
       false},
      {"schema 1.0",
       R"({"schema":1.0,"id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}})",
       false},
      {"no remote_control", R"({"schema":1,"id":"vaxo.remote-control","kind":"remote_control"})",
       false},
      {"remote_control null",
       R"({"schema":1,"id":"vaxo.remote-control","kind":"remote_control","remote_control":null})",
       false},
      {"another mode",
       R"({"schema":1,"id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v2"}})",
       false},
      {"another id",
       R"({"schema":1,"id":"vaxo.other","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}})",
       false},
      {"another kind",
       R"({"schema":1,"id":"vaxo.remote-control","kind":"connector","remote_control":{"mode":"builtin_e2e_v1"}})",
       false},
      {"no schema",
       R"({"id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}})",
       false},
      {"a repeated member",
       R"({"schema":1,"id":"vaxo.remote-control","id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}})",
       false},
      {"more after the object", std::string(kGood) + " {}", false},
      {"white space around", "\n\t " + std::string(kGood) + " \r\n", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("vaxo.remote-control/vaxo-plugin.json", c.manifest);
    EXPECT_EQ(remote_plugin_enabled(dir.root()), c.enabled) << c.name;
  }
}

TEST(RemotePluginGate, FolderAndManifestKinds) {
  ScratchDir dir;
  EXPECT_FALSE(remote_plugin_enabled(dir.root()));
  EXPECT_FALSE(remote_manifest_signature(dir.root()));
  // The plugin folder must be a real folder.
  dir.write("real/vaxo-plugin.json", kGood);
  fs::create_directory_symlink(dir / "real", dir / "vaxo.remote-control");
  EXPECT_FALSE(remote_plugin_enabled(dir.root()));
  EXPECT_FALSE(remote_manifest_signature(dir.root()));
  fs::remove(dir / "vaxo.remote-control");
  // A manifest that is a folder is no manifest.
  fs::create_directories(dir / "vaxo.remote-control/vaxo-plugin.json");
  EXPECT_FALSE(remote_plugin_enabled(dir.root()));
  EXPECT_FALSE(remote_manifest_signature(dir.root()));
  fs::remove(dir / "vaxo.remote-control/vaxo-plugin.json");
  const auto manifest = dir.write("vaxo.remote-control/vaxo-plugin.json", kGood);
  EXPECT_TRUE(remote_plugin_enabled(dir.root()));
  const auto signature = remote_manifest_signature(dir.root());
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature, file_signature(manifest));
}

}  // namespace
}  // namespace kesu::device_agent::remote
