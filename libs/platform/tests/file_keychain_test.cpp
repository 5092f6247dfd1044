#include "platform/linux/file_keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace kesu::platform::keychain {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class FileKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kesu-filekeychain-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;  // mkdtemp makes it 0700
  }
  void TearDown() override {
    fs::permissions(folder_, fs::perms::owner_all);
    fs::remove_all(folder_);
  }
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

  fs::path folder_;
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

  write_item("huge", "a", FileKeychain::kMaxItemBytes + 1);
  EXPECT_EQ(store.copy_generic_password("huge", "a")->status, kIoError);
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

  FileKeychain missing(folder_ / "absent");
  EXPECT_EQ(missing.copy_generic_password("svc", "acct")->status, kIoError);
}

}  // namespace
}  // namespace kesu::platform::keychain
