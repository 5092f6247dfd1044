#include "platform/linux/file_keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/testing/scratch_dir.h"

namespace kesu::platform::keychain {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class FileKeychainTest : public ::testing::Test {
 protected:
  fs::path item_path(std::string_view service, std::string_view account) const {
    return folder_ / FileKeychain::item_file_name(service, account);
  }
  void write_item(std::string_view service, std::string_view account, std::size_t size,
                  mode_t mode = 0600) {
    auto path = item_path(service, account);
    std::ofstream(path, std::ios::binary) << std::string(size, 'k');
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(folder_)) ++n;
    return n;
  }

  kesu::testing::ScratchDir scratch_{"kesu-filekeychain"};  // 0700, as mkdtemp makes it
  const fs::path folder_ = scratch_.root();
};

TEST_F(FileKeychainTest, AddLookUpDelete) {
  FileKeychain store(folder_);
  const Bytes key(32, 0x11);
  EXPECT_EQ(store.copy_generic_password("svc", "acct")->status, kItemNotFound);
  EXPECT_EQ(*store.add_generic_password("svc", "acct", key), kSuccess);

  auto found = store.copy_generic_password("svc", "acct");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, kSuccess);
  EXPECT_EQ(found->returned, Returned::Data);
  EXPECT_EQ(Bytes(found->data.span().begin(), found->data.span().end()), key);

  struct stat st {};
  ASSERT_EQ(::lstat(item_path("svc", "acct").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), 1u);  // the temporary file is gone

  EXPECT_EQ(*store.delete_generic_password("svc", "acct"), kSuccess);
  EXPECT_EQ(*store.delete_generic_password("svc", "acct"), kItemNotFound);
  EXPECT_EQ(store.copy_generic_password("svc", "acct")->status, kItemNotFound);
}

TEST_F(FileKeychainTest, DuplicateNeverOverwrites) {
  FileKeychain store(folder_);
  write_item("svc", "acct", 16);  // a malformed item stays exactly as it is
  EXPECT_EQ(*store.add_generic_password("svc", "acct", Bytes(32, 1)), kDuplicateItem);
  auto found = store.copy_generic_password("svc", "acct");
  EXPECT_EQ(found->data.size(), 16u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileKeychainTest, NamesAreUnambiguous) {
  FileKeychain store(folder_);
  EXPECT_EQ(*store.add_generic_password("ab", "c", Bytes(32, 1)), kSuccess);
  EXPECT_EQ(*store.add_generic_password("a", "bc", Bytes(32, 2)), kSuccess);
  EXPECT_EQ(store.copy_generic_password("ab", "c")->data[0], 1);
  EXPECT_EQ(store.copy_generic_password("a", "bc")->data[0], 2);
  EXPECT_EQ(FileKeychain::item_file_name("a", "bc").size(), 64u);
}

TEST_F(FileKeychainTest, NamesThatAreNotUtf8) {
  FileKeychain store(folder_);
  for (std::string bad : {std::string("\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xc0\xaf")}) {
    EXPECT_EQ(store.copy_generic_password(bad, "a").error(), "cf_string_alloc_failed");
    EXPECT_EQ(store.add_generic_password("s", bad, Bytes(32)).error(), "cf_string_alloc_failed");
    EXPECT_EQ(store.delete_generic_password(bad, bad).error(), "cf_string_alloc_failed");
  }
  EXPECT_EQ(*store.add_generic_password("serv\xc3\xa9", "\xf0\x9f\x94\x91", Bytes(32)), kSuccess);
  EXPECT_EQ(entries(), 1u);
}

// Anything but a private regular file of ours, in a private folder of ours, is an I/O error.
TEST_F(FileKeychainTest, UnsafeItemsAreIoErrors) {
  FileKeychain store(folder_);
  write_item("open", "a", 32, 0644);
  EXPECT_EQ(store.copy_generic_password("open", "a")->status, kIoError);

  fs::create_directory(item_path("dir", "a"));
  EXPECT_EQ(store.copy_generic_password("dir", "a")->status, kIoError);

  ASSERT_EQ(::mkfifo(item_path("fifo", "a").c_str(), 0600), 0);
  EXPECT_EQ(store.copy_generic_password("fifo", "a")->status, kIoError);  // and does not block

  write_item("target", "a", 32);
  fs::create_symlink(item_path("target", "a"), item_path("link", "a"));
  EXPECT_EQ(store.copy_generic_password("link", "a")->status, kIoError);

  // An oversized item is not read whole, but comes back longer than any key, so its length
  // (not a read failure) is what the caller sees.
  write_item("huge", "a", 3 * FileKeychain::kMaxItemBytes);
  auto huge = store.copy_generic_password("huge", "a");
  EXPECT_EQ(huge->status, kSuccess);
  EXPECT_EQ(huge->data.size(), FileKeychain::kMaxItemBytes + 1);
  write_item("big", "a", FileKeychain::kMaxItemBytes);
  EXPECT_EQ(store.copy_generic_password("big", "a")->data.size(), FileKeychain::kMaxItemBytes);
}

TEST_F(FileKeychainTest, UnsafeFolderIsAnIoError) {
  write_item("svc", "acct", 32);
  fs::path link = folder_.string() + "-link";
  fs::create_symlink(folder_, link);
  FileKeychain through_link(link);
  EXPECT_EQ(through_link.copy_generic_password("svc", "acct")->status, kIoError);
  EXPECT_EQ(*through_link.add_generic_password("other", "acct", Bytes(32)), kIoError);
  fs::remove(link);

  FileKeychain store(folder_);
  fs::permissions(folder_, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_EQ(store.copy_generic_password("svc", "acct")->status, kIoError);
  EXPECT_EQ(*store.add_generic_password("other", "acct", Bytes(32)), kIoError);
  EXPECT_EQ(*store.delete_generic_password("svc", "acct"), kIoError);

  fs::path file = folder_.string() + "-file";
  std::ofstream(file) << "x";
  FileKeychain under_file(file / "store");
  EXPECT_EQ(under_file.copy_generic_password("svc", "acct")->status, kIoError);
  EXPECT_EQ(*under_file.add_generic_password("svc", "acct", Bytes(32)), kIoError);
  fs::remove(file);
}

// A missing folder holds no item; the first add creates it and its missing parents, 0700.
TEST_F(FileKeychainTest, MissingFolderIsEmptyUntilTheFirstAdd) {
  const fs::path folder = folder_ / "share" / "kesu-keychain";
  FileKeychain store(folder);
  EXPECT_EQ(store.copy_generic_password("svc", "acct")->status, kItemNotFound);
  EXPECT_EQ(*store.delete_generic_password("svc", "acct"), kItemNotFound);
  EXPECT_FALSE(fs::exists(folder_ / "share"));  // a lookup creates nothing

  const mode_t old_mask = ::umask(022);
  EXPECT_EQ(*store.add_generic_password("svc", "acct", Bytes(32, 3)), kSuccess);
  ::umask(old_mask);
  for (const fs::path& dir : {folder_ / "share", folder}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  EXPECT_EQ(store.copy_generic_password("svc", "acct")->data[0], 3);
}

// A writer killed half-way through an add (here by the file size limit) leaves no file at all:
// no second copy of the key can outlive the item.
TEST_F(FileKeychainTest, AnAddCutShortLeavesNothingBehind) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);  // the write past 16 bytes raises SIGXFSZ
    FileKeychain store(folder_);
    (void)store.add_generic_password("svc", "acct", Bytes(32, 5));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the add was expected to be cut short";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(entries(), 0u);
  FileKeychain store(folder_);
  EXPECT_EQ(store.copy_generic_password("svc", "acct")->status, kItemNotFound);
}

}  // namespace
}  // namespace kesu::platform::keychain
