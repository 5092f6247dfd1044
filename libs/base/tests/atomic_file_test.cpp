#include "base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/testing/scratch_dir.h"

namespace kesu::base::atomic_file {
namespace {

namespace fs = std::filesystem;
using kesu::testing::mode_of;
using kesu::testing::read_bytes;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  kesu::testing::ScratchDir scratch_{"kesu-atomic"};
  fs::path dir_ = scratch_.root();
  UniqueFd dir_fd_{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

TEST_F(AtomicFileTest, ReplacesWithExactModeWhateverTheUmask) {
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(replace(dir_fd_.get(), "a.json", std::string_view("one"), 0644));
  ASSERT_TRUE(replace(dir_fd_.get(), "a.json", std::string_view("two"), 0640));
  // A file made for the user takes the umask, as any file the program creates.
  ASSERT_TRUE(replace(dir_fd_.get(), "user.txt", std::string_view("u"), 0666,
                      Permissions::less_umask));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir_ / "user.txt"), 0600u);
  fs::remove(dir_ / "user.txt");
  EXPECT_EQ(read_bytes(dir_ / "a.json"), "two");
  EXPECT_EQ(mode_of(dir_ / "a.json"), 0640u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"a.json"});
  EXPECT_EQ(replace(dir_fd_.get(), "a.json", std::string_view("x"), 01600).error(), "invalid_mode");
}

TEST_F(AtomicFileTest, NothingIsNamedBeforeCommitAndAnUncommittedFileVanishes) {
  ASSERT_TRUE(replace(dir_fd_.get(), "state", std::string_view("old"), 0600));
  {
    auto pending = PendingFile::create(dir_fd_.get(), "state", 0600);
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_TRUE(pending->write(std::string(1 << 20, 'n')));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"state"});
  }
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state"});
  EXPECT_EQ(read_bytes(dir_ / "state"), "old");
}

TEST_F(AtomicFileTest, AReaderOfTheOldFileKeepsTheOldContent) {
  ASSERT_TRUE(replace(dir_fd_.get(), "f", std::string_view("old"), 0600));
  UniqueFd reader(::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(replace(dir_fd_.get(), "f", std::string_view("newer"), 0600));
  char buf[8] = {};
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  EXPECT_EQ(read_bytes(dir_ / "f"), "newer");
}

TEST_F(AtomicFileTest, AFailedRenameLeavesTheFolderAsItWas) {
  fs::create_directory(dir_ / "taken");
  fs::create_directory(dir_ / "taken" / "inner");
  auto r = replace(dir_fd_.get(), "taken", std::string_view("x"), 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("atomic_rename_failed:")) << r.error();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"taken"});
}

// A writer killed at arbitrary points leaves the old file or the new one, and no other entry.
TEST_F(AtomicFileTest, KilledWritersLeaveNoTemporaryFile) {
  const std::string big(2 << 20, 'b');
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      bool told = false;
      for (unsigned i = 0;; ++i) {
        (void)replace(dir_fd_.get(), "f", std::string_view(big.data(), big.size() - i % 7), 0600);
        if (!told) {
          told = true;
          (void)!::write(ready[1], "r", 1);
        }
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(round * 1700));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The old file or the new one, whole; at most a copy under the temporary name if the kill
    // fell between naming and renaming.
    for (const std::string& name : entries(dir_)) {
      EXPECT_TRUE(name == "f" || (name.starts_with(".f.") && name.ends_with(".tmp"))) << name;
    }
    EXPECT_GE(fs::file_size(dir_ / "f"), big.size() - 6);
  }
  // Such copies go with the next write once no live writer can still be renaming them.
  ::sleep(kLeftoverAgeSeconds + 1);
  ASSERT_TRUE(replace(dir_fd_.get(), "f", std::string_view("last"), 0600));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace kesu::base::atomic_file
