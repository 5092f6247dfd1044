// The data folder, the profile folder and the lines of the device error log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "device-agent/run/device_error_log.h"

namespace kesu::device_agent {
namespace {

namespace fs = std::filesystem;

// A scratch HOME with XDG_DATA_HOME unset, restored afterwards.
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path data() const { return home_ / ".local/share/Vaxo2"; }

  kesu::testing::ScratchDir scratch_{"kesu-log"};
  const fs::path home_ = scratch_.root();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Home, TheFirstCloseRecordCreatesBothFoldersPrivately) {
  log_link_close("d1", link::CloseFrame{1008, "same_device_active"});
  EXPECT_EQ(lines(data() / "d1" / "client-device-errors.jsonl"),
            std::vector<std::string>{
                R"({"close_code":1008,"code":"link_refused","reason":"same_device_active"})"});
  for (const auto& dir : {data(), data() / "d1"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(Home, CloseReasonsAreCutToPrintableAscii) {
  const std::string long_reason(200, 'r');
  log_link_close("d1", link::CloseFrame{1008, long_reason});
  log_link_close("d1", link::CloseFrame{1000, "line\nbreak caf\xc3\xa9 \x7f!"});
  log_link_close("d1", std::nullopt);  // a close without frame writes nothing
  EXPECT_EQ(lines(data() / "d1" / "client-device-errors.jsonl"),
            (std::vector<std::string>{
                R"({"close_code":1008,"code":"link_disconnected","reason":")" +
                    std::string(123, 'r') + R"("})",
                R"({"close_code":1000,"code":"link_disconnected","reason":"linebreak caf !"})"}));
}

TEST_F(Home, EventsWithAndWithoutDetail) {
  const auto log = error_log_path(true, "d1");
  ASSERT_TRUE(log);
  EXPECT_FALSE(error_log_path(false, "d1"));  // a transport probe logs nothing
  ASSERT_TRUE(append_device_error(*log, "waiting_for_service", "connect_timeout"));
  ASSERT_TRUE(append_device_error(*log, "launcher_stop", std::nullopt));
  const auto got = lines(*log);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(
      got[0].starts_with(R"({"code":"waiting_for_service","detail":"connect_timeout","unix_ms":)"));
  EXPECT_TRUE(got[1].starts_with(R"({"code":"launcher_stop","unix_ms":)"));
  EXPECT_GT(std::stoull(got[1].substr(got[1].find("unix_ms") + 9)), 1'600'000'000'000ull);
}

TEST_F(Home, ALinkInThePlaceOfTheDataFolderIsRefused) {
  fs::create_directories(home_ / "elsewhere");
  fs::create_directories(data().parent_path());
  fs::create_directory_symlink(home_ / "elsewhere", data());
  EXPECT_FALSE(app_support_dir());
  log_link_close("d1", link::CloseFrame{1008, "same_device_active"});
  EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));
}

TEST_F(Home, NoHomeNoFolder) {
  ::unsetenv("HOME");
  EXPECT_FALSE(app_support_dir());
  EXPECT_FALSE(error_log_path(true, "d1"));
}

TEST_F(Home, TheDeviceIdBecomesOneEscapedFolder) {
  const auto dir = app_support_subdir("../x");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, data() / "..%2Fx");
  EXPECT_EQ(*app_support_subdir(".."), data() / "%2E%2E");
}

TEST_F(Home, ConcurrentAppendsGiveWholeLines) {
  const auto log = *error_log_path(true, "d1");
  const std::string detail(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (void)append_device_error(log, "waiting_for_service", detail);
    });
  for (auto& t : threads) t.join();
  const auto got = lines(log);
  ASSERT_EQ(got.size(), 200u);
  for (const auto& line : got) EXPECT_TRUE(line.ends_with("}")) << line.size();
}

}  // namespace
}  // namespace kesu::device_agent
