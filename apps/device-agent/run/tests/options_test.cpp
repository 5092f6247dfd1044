// Command line, configuration file, probe options and the device token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "device-agent/run/options.h"

namespace kesu::device_agent {
namespace {

namespace fs = std::filesystem;
using device_link::protocol::DeviceConfig;
using device_link::protocol::DeviceStartKind;

std::expected<AgentOptions, std::string> parse(std::vector<std::string> args) {
  return parse_agent_options(args);
}

TEST(AgentOptions, Failures) {
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  const Case cases[] = {
      {{"dev.json"}, "usage_config_path_and_optional_allow_loopback_development"},
      {{"--config=dev.json"}, "usage_config_path_and_optional_allow_loopback_development"},
      {{"--conf", "dev.json"}, "usage_config_path_and_optional_allow_loopback_development"},
      {{"--version"}, "usage_config_path_and_optional_allow_loopback_development"},
      {{"--config", "dev.json", "\xff"},
       "usage_config_path_and_optional_allow_loopback_development"},
      {{"--config", "d\xffv.json"}, "usage_config_path_and_optional_allow_loopback_development"},
      {{"--start", "resume"}, "invalid_start_mode"},
      {{"--start", "User"}, "invalid_start_mode"},
      {{"--config"}, "missing_config_path"},
      {{"--probe-seconds"}, "missing_probe_duration"},
      {{"--probe-seconds", "0"}, "invalid_probe_duration"},
      {{"--probe-seconds", "121"}, "invalid_probe_duration"},
      {{"--probe-seconds", "-5"}, "invalid_probe_duration"},
      {{"--probe-seconds", "+"}, "invalid_probe_duration"},
      {{"--probe-seconds", "12s"}, "invalid_probe_duration"},
      {{"--probe-seconds", ""}, "invalid_probe_duration"},
      {{"--probe-seconds", "99999999999999999999"}, "invalid_probe_duration"},
      // The first error met ends the parsing.
      {{"--start", "x", "--bogus"}, "invalid_start_mode"},
      {{"--bogus", "--start", "x"}, "usage_config_path_and_optional_allow_loopback_development"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got) << c.args[0];
    EXPECT_EQ(got.error(), c.code) << c.args[0];
  }
}

TEST(AgentOptions, Accepted) {
  auto o = parse({"--config", "a.json", "--start", "user", "--config", "b.json",
                  "--allow-loopback-development", "--allow-loopback-development",
                  "--transport-probe", "--probe-seconds", "+007", "--start"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->config_path, fs::path("b.json"));
  EXPECT_EQ(o->start, DeviceStartKind::automatic);  // a last --start alone
  EXPECT_EQ(o->probe_seconds, 7u);
  EXPECT_TRUE(o->transport_probe && o->allow_loopback_development);
  EXPECT_EQ(parse({})->config_path, std::nullopt);
  EXPECT_EQ(parse({"--config", "--start"})->config_path, fs::path("--start"));
}

class ConfigFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    return scratch_.write(name, text);
  }
  kesu::testing::ScratchDir scratch_{"kesu-options"};
  const fs::path dir_ = scratch_.root();
};

TEST_F(ConfigFile, Readings) {
  const std::string object = R"({"endpoint":"wss://svc.example","tenant_id":"t","device_id":"d"})";
  // Exactly 16,384 bytes is read; one more is refused unread.
  const std::string padded = object + std::string(16384 - object.size(), ' ');
  struct Case {
    std::optional<fs::path> path;
    const char* code;  // nullptr: read
  };
  const Case cases[] = {
      {write("ok.json", object), nullptr},
      {write("array.json", R"(["wss://svc.example","t","d"])"), nullptr},
      {write("max.json", padded), nullptr},
      {write("over.json", padded + " "), "config_too_large"},
      {write("extra.json", R"({"endpoint":"e","tenant_id":"t","device_id":"d","x":1})"),
       "invalid_config"},
      {write("twice.json", R"({"endpoint":"e","endpoint":"e","tenant_id":"t","device_id":"d"})"),
       "invalid_config"},
      {write("number.json", R"({"endpoint":1,"tenant_id":"t","device_id":"d"})"), "invalid_config"},
      {dir_ / "missing.json", "config_unreadable"},
      {dir_, "config_unreadable"},
      {std::nullopt, "missing_config_path"},
  };
  for (const auto& c : cases) {
    auto got = read_device_config(c.path);
    if (!c.code) {
      ASSERT_TRUE(got) << c.path->string();
      EXPECT_EQ(got->device_id, "d");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.code);
    }
  }
  // A link to the file is followed.
  fs::create_symlink(dir_ / "ok.json", dir_ / "link.json");
  EXPECT_TRUE(read_device_config(dir_ / "link.json"));
}

TEST(ProbeOptions, DurationNeedsAProbeAndAProbeNeedsALoopbackLiteral) {
  auto check = [](std::vector<std::string> args, std::string endpoint) {
    auto o = parse_agent_options(args);
    EXPECT_TRUE(o);
    return check_probe_options(*o, DeviceConfig{std::move(endpoint), "t", "d"});
  };
  const std::vector<std::string> probe{"--transport-probe", "--allow-loopback-development"};
  EXPECT_TRUE(check({"--probe-seconds", "30"}, "wss://svc.example"));
  EXPECT_EQ(check({"--probe-seconds", "31"}, "wss://svc.example").error(),
            "probe_duration_requires_probe_mode");
  EXPECT_TRUE(check(probe, "http://127.0.0.2:9"));
  EXPECT_TRUE(check(probe, "ws://[::1]:9"));
  EXPECT_TRUE(
      check({"--transport-probe", "--allow-loopback-development", "--probe-seconds", "+120"},
            "wss://127.0.0.1"));
  for (const auto& endpoint :
       {"http://localhost:9", "wss://svc.example", "http://10.0.0.1:9", "http://127.0.0.1:9/?q=1"})
    EXPECT_EQ(check(probe, endpoint).error(), "probe_requires_loopback") << endpoint;
  EXPECT_EQ(check({"--transport-probe"}, "http://127.0.0.1:9").error(), "probe_requires_loopback");
}

TEST(DeviceToken, TakenOutOfTheEnvironmentAndChecked) {
  ::setenv("KESU_DEVICE_TOKEN", "tok-1", 1);
  auto token = take_device_token_from_environment();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->view(), "tok-1");
  EXPECT_EQ(std::getenv("KESU_DEVICE_TOKEN"), nullptr);
  EXPECT_FALSE(take_device_token_from_environment());

  EXPECT_EQ(make_device_token(std::nullopt).error(), "device_token_missing");
  EXPECT_EQ(make_device_token(base::SecretString::from("t\xff")).error(), "device_token_missing");
  EXPECT_EQ(make_device_token(base::SecretString::from("")).error(), "invalid_device_token");
  EXPECT_EQ(make_device_token(base::SecretString::from("a b")).error(), "invalid_device_token");
  EXPECT_EQ(make_device_token(base::SecretString::from("tok"))->expose(), "tok");
}

}  // namespace
}  // namespace kesu::device_agent
