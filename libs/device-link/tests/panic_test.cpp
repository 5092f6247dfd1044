// The panic record: its location text, the writer's refusals, and the hook at work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/scratch_dir.h"
#include "device-link/panic.h"

namespace kesu::device_link {
namespace {

namespace fs = std::filesystem;

using kesu::testing::read_bytes;

class PanicFolder : public ::testing::Test {
 protected:
  kesu::testing::ScratchDir scratch_{"kesu-panic"};
  const fs::path dir_ = scratch_.root();
};

TEST(PanicLocation, FileNameReducedToItsSafeCharacters) {
  struct Case {
    std::string path;
    std::uint32_t line;
    std::string want;
  };
  const Case cases[] = {
      {"/work/apps/device-agent/run/run_agent.cpp", 120, "run_agent.cpp:120"},
      {"C:\\src\\agent\\main.rs", 7, "main.rs:7"},
      {"dir/my file (1).cpp", 3, "myfile1.cpp:3"},
      {"/src/\xc3\xa9 !", 9, "unknown:9"},
      {"", 0, "unknown:0"},
      {"/x/" + std::string(200, 'a'), 1, std::string(96, 'a') + ":1"},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_location(c.path, c.line), c.want) << c.path;
}

TEST_F(PanicFolder, WritesTheRecordAndReplacesAnOlderOne) {
  write_last_panic(dir_, "/a/b/old.cpp", 1);
  write_last_panic(dir_, "/a/b/serving.cpp", 42);
  EXPECT_EQ(read_bytes(dir_ / "last-panic.json"),
            R"({"schema":"vaxo.panic.v1","code":"rust_panic",)"
            R"("category":"panic_abort","location":"serving.cpp:42","pid":)" +
                std::to_string(::getpid()) + "}");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PanicFolder, LeavesAnythingButARegularFileAlone) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "a" / "last-panic.json");
  write_last_panic(dir_ / "a", "x.cpp", 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "last-panic.json"));
  fs::create_directory(dir_ / "b");
  fs::create_symlink(dir_ / "target", dir_ / "b" / "last-panic.json");
  write_last_panic(dir_ / "b", "x.cpp", 1);
  EXPECT_FALSE(fs::exists(dir_ / "target"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "b"), fs::directory_iterator()), 1);
  // A missing folder, or a file in the folder's place: nothing.
  write_last_panic(dir_ / "missing", "x.cpp", 1);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  std::ofstream(dir_ / "file") << "x";
  write_last_panic(dir_ / "file", "x.cpp", 1);
  EXPECT_EQ(read_bytes(dir_ / "file"), "x");
}

TEST_F(PanicFolder, TheHookRecordsAPanicSilentlyAndAborts) {
  const auto folder = dir_;
  EXPECT_EXIT(
      {
        install_panic_hook(folder);
        panic();
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  const auto record = read_bytes(dir_ / "last-panic.json");
  EXPECT_NE(record.find(R"("location":"panic_test.cpp:)"), std::string::npos) << record;
}

TEST_F(PanicFolder, AnExceptionAtAThreadsTopIsAPanicOfUnknownPlace) {
  const auto folder = dir_;
  EXPECT_EXIT(
      {
        install_panic_hook(folder);
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  EXPECT_NE(read_bytes(dir_ / "last-panic.json").find(R"("location":"unknown:0")"),
            std::string::npos);
}

}  // namespace
}  // namespace kesu::device_link
