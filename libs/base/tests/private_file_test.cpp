#include "base/private_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace kesu::base::private_file {
namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kesu-private-file-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(PrivateFile, WritesWithTheCallersModeWhateverTheUmask) {
  const mode_t old_mask = ::umask(077);
  for (mode_t mode : {mode_t{0600}, mode_t{0700}, mode_t{0644}}) {
    fs::path target = dir_ / ("f" + std::to_string(mode));
    ASSERT_TRUE(write_atomic(target, std::string_view("one"), mode));
    EXPECT_EQ(slurp(target), "one");
    EXPECT_EQ(mode_of(target), mode);
  }
  ::umask(old_mask);
  EXPECT_EQ(entries(), 3u);  // no temporary file is left behind
}

TEST_F(PrivateFile, ReplacesExistingContentWhole) {
  fs::path target = dir_ / "state.json";
  put(target, std::string(10000, 'x'));
  ASSERT_TRUE(write_atomic(target, std::string_view("{}"), 0600));
  EXPECT_EQ(slurp(target), "{}");
  ASSERT_TRUE(write_atomic(target, std::string_view(""), 0600));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(PrivateFile, NeverWritesThroughASymbolicLink) {
  fs::path real = dir_ / "real";
  put(real, "keep");
  fs::path link = dir_ / "link";
  fs::create_symlink(real, link);
  auto r = write_atomic(link, std::string_view("new"), 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "symlink_refused:" + link.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "keep");

  // A folder that is a symbolic link is refused as well.
  fs::path sub = dir_ / "sub";
  fs::create_directory(sub);
  fs::create_symlink(sub, dir_ / "sublink");
  auto in_link = write_atomic(dir_ / "sublink" / "f", std::string_view("x"), 0600);
  ASSERT_FALSE(in_link);
  EXPECT_EQ(in_link.error().rfind("symlink_refused:", 0), 0u);
  EXPECT_TRUE(fs::is_empty(sub));
}

TEST_F(PrivateFile, RefusesTargetsThatAreNotOurRegularFiles) {
  fs::create_directory(dir_ / "folder");
  auto r = write_atomic(dir_ / "folder", std::string_view("x"), 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file_not_regular");

  EXPECT_EQ(write_atomic(dir_ / "x", std::string_view("x"), 04600).error(), "invalid_mode");
  EXPECT_EQ(write_atomic(dir_ / "..", std::string_view("x"), 0600).error(), "invalid_path");
  EXPECT_EQ(write_atomic(dir_ / "missing" / "f", std::string_view("x"), 0600).error(),
            "temp_create_failed:No such file or directory (os error 2)");

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  fs::path theirs = dir_ / "theirs";
  put(theirs, "theirs");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(write_atomic(theirs, std::string_view("mine"), 0600).error(), "file_owner_mismatch");
  EXPECT_EQ(slurp(theirs), "theirs");
  EXPECT_EQ(read_bounded(theirs, 100).error(), "file_owner_mismatch");
  EXPECT_EQ(read_bounded(theirs, 100, Owner::any), "theirs");
}

TEST_F(PrivateFile, ReadsAtMostTheLimit) {
  fs::path f = dir_ / "f";
  put(f, std::string(1024, 'a'));
  EXPECT_EQ(read_bounded(f, 1024), std::string(1024, 'a'));
  EXPECT_EQ(read_bounded(f, 1023).error(), "file_too_large");
  put(f, "");
  EXPECT_EQ(read_bounded(f, 0), "");
}

TEST_F(PrivateFile, ReadsRegularFilesOnly) {
  fs::path real = dir_ / "real";
  put(real, "data");
  fs::create_symlink(real, dir_ / "link");
  EXPECT_EQ(read_bounded(dir_ / "link", 100).error(),
            "symlink_refused:" + (dir_ / "link").string());
  EXPECT_EQ(read_bounded(dir_ / "link", 100, Owner::caller, Links::follow), "data");
  EXPECT_EQ(read_bounded(dir_, 100).error(), "file_not_regular");
  // A FIFO without a writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_bounded(dir_ / "fifo", 100).error(), "file_not_regular");
  fs::create_symlink(dir_ / "fifo", dir_ / "fifo-link");
  EXPECT_EQ(read_bounded(dir_ / "fifo-link", 100, Owner::any, Links::follow).error(),
            "file_not_regular");
  EXPECT_EQ(read_bounded(dir_ / "missing", 100).error(),
            "open_failed:No such file or directory (os error 2)");
  // A link loop where links are followed is an open failure, not a refused link.
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  EXPECT_EQ(read_bounded(dir_ / "loop", 100, Owner::caller, Links::follow).error(),
            "open_failed:Too many levels of symbolic links (os error 40)");
}

TEST_F(PrivateFile, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  fs::path target = dir_ / "state.json";
  put(target, "old");
  // A file size limit makes the write of the temporary file fail half-way.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_atomic(target, std::string(10000, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "temp_write_failed:File too large (os error 27)");
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace kesu::base::private_file
