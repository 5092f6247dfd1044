// Finding the service's final refusal in the agent's error log after a run.
#include "launcher/supervisor/device_refusal.h"

#include <gtest/gtest.h>

#include "launcher/files/tests/scratch_dir.h"

namespace kesu::launcher {
namespace {

using testing::ScratchDir;

constexpr const char* kRefused =
    R"({"close_code":1008,"code":"link_refused","reason":"region_device_capacity"})";

TEST(LatestDeviceRefusal, ReadsTheLastLineOfTheRun) {
  const std::string before = R"({"code":"stop_hotkey"})"
                             "\n";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string(kRefused) + "\n", "region_device_capacity"},
      {kRefused, "region_device_capacity"},
      {R"({"code":"stop_hotkey"})"
       "\n\n\r\n",
       "stop_hotkey"},
      {R"({"code":"account_signed_in_elsewhere","extra":[1]})", "account_signed_in_elsewhere"},
      {R"({"code":"link_refused","close_code":1008,"reason":"account_signed_in_elsewhere"})",
       "account_signed_in_elsewhere"},
      {R"({"code":"link_refused","close_code":1008,"reason":"same_device_active"})",
       "same_device_active"},
      {std::string(kRefused) + "\n" +
           R"({"code":"link_timeout"})"
           "\n",
       std::nullopt},
      {R"({"close_code":1000,"code":"link_refused","reason":"region_device_capacity"})",
       std::nullopt},
      {R"({"close_code":1008.0,"code":"link_refused","reason":"region_device_capacity"})",
       std::nullopt},
      {R"({"close_code":"1008","code":"link_refused","reason":"region_device_capacity"})",
       std::nullopt},
      {R"({"close_code":1008,"code":"link_refused","reason":"device_revoked"})", std::nullopt},
      {R"({"close_code":1008,"code":"link_refused"})", std::nullopt},
      {R"({"code":"stop_hotkey"} trailing)", std::nullopt},
      {R"(["stop_hotkey"])", std::nullopt},
      {R"({"code":7})", std::nullopt},
      // A line over 4,096 bytes ends the search, even before a refusal.
      {std::string(4097, ' ') + "\n" + kRefused + "\n", std::nullopt},
      {std::string(4096 - std::string(kRefused).size(), ' ') + kRefused, "region_device_capacity"},
      {"", std::nullopt},
  };
  for (const auto& [run, refusal] : cases) {
    ScratchDir dir;
    dir.write(std::string(kDeviceErrorLog), before + run);
    EXPECT_EQ(latest_device_refusal(dir.root(), before.size()), refusal) << run;
  }
}

TEST(LatestDeviceRefusal, GivesNothingForAnOddLog) {
  ScratchDir dir;
  EXPECT_EQ(latest_device_refusal(dir.root(), 0), std::nullopt);  // no log

  const auto log = dir.write(std::string(kDeviceErrorLog), std::string(kRefused) + "\n");
  EXPECT_EQ(latest_device_refusal(dir.root(), 0), "region_device_capacity");
  EXPECT_EQ(latest_device_refusal(dir.root(), 1000), std::nullopt);  // shorter than the offset

  // Grown by more than 65,536 bytes during the run.
  const std::string grown =
      std::string(65537 - std::string(kRefused).size() - 1, '\n') + kRefused + "\n";
  dir.write(std::string(kDeviceErrorLog), grown);
  EXPECT_EQ(latest_device_refusal(dir.root(), 0), std::nullopt);
  EXPECT_EQ(latest_device_refusal(dir.root(), 1), "region_device_capacity");

  std::filesystem::remove(log);
  dir.write("elsewhere", std::string(kRefused) + "\n");
  std::filesystem::create_symlink(dir / "elsewhere", log);
  EXPECT_EQ(latest_device_refusal(dir.root(), 0), std::nullopt);
  std::filesystem::remove(log);
  std::filesystem::create_directory(log);
  EXPECT_EQ(latest_device_refusal(dir.root(), 0), std::nullopt);
}

}  // namespace
}  // namespace kesu::launcher
