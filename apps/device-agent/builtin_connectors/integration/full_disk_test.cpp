// Writes that run out of space on a real, small file system: a 64 KiB tmpfs mounted in a mount
// namespace of this test process (needs root and unshare; skipped otherwise).
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "../tests/temp_tree.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

namespace fs = std::filesystem;
using testing::json_string;
using testing::names_in;
using testing::read_bytes;
using testing::run_tool;
using testing::TempTree;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "unshare: " << std::strerror(errno);
    // Mounts made here stay in this process's namespace.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", tree_.root().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(tree_.root().c_str(), MNT_DETACH);
  }

  TempTree tree_;
  bool mounted_ = false;
};

TEST_F(FullDisk, FailedWritesKeepTheOldBytesAndLeaveNoTemporaryFile) {
  // 40 KiB of a 64 KiB file system: a second copy cannot fit.
  std::string old_bytes(40 * 1024, 'o');
  old_bytes.replace(0, 4, "KEEP");
  const fs::path file = tree_.write("data.txt", old_bytes);
  ASSERT_EQ(read_bytes(file), old_bytes);
  const std::string expected_error =
      R"({"content":[{"text":"cannot write )" + file.native() +
      R"j(: No space left on device (os error 28)","type":"text"}],"isError":true})j";

  const std::string new_bytes(40 * 1024, 'n');
  EXPECT_EQ(run_tool("write_file", R"({"path":)" + json_string(file.native()) + R"(,"content":")" +
                                       new_bytes + "\"}"),
            expected_error);
  EXPECT_EQ(read_bytes(file), old_bytes);
  EXPECT_EQ(names_in(tree_.root()), std::vector<std::string>{"data.txt"});

  EXPECT_EQ(run_tool("edit_file", R"({"path":)" + json_string(file.native()) +
                                      R"(,"old_text":"KEEP","new_text":"LOST"})"),
            expected_error);
  EXPECT_EQ(read_bytes(file), old_bytes);
  EXPECT_EQ(names_in(tree_.root()), std::vector<std::string>{"data.txt"});

  // A write that fits still succeeds afterwards.
  EXPECT_EQ(
      testing::structured(run_tool("write_file", R"({"path":)" + json_string(file.native()) +
                                                     R"(,"content":"small"})"))["bytes_written"],
      5);
  EXPECT_EQ(read_bytes(file), "small");
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
