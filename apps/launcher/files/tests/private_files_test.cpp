// The private-file primitives against the real file system: atomic replacement, refused links,
// private folders, bounded reads through a decode step.
#include "launcher/files/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/files/tests/scratch_dir.h"

namespace kesu::launcher {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::read_bytes;
using testing::ScratchDir;
namespace fs = std::filesystem;

TEST(WriteJsonFile, WritesCompactSortedKeysWithoutLineFeedAndMode600) {
  ScratchDir dir;
  Document config = Document::object();
  config["tenant_id"] = "t1";
  config["device_id"] = "d1";
  config["endpoint"] = "https://a.example/";
  ASSERT_TRUE(write_json_file(dir / "made/on/the/way", "device.json", config));
  const fs::path file = dir / "made/on/the/way/device.json";
  EXPECT_EQ(read_bytes(file),
            R"({"device_id":"d1","endpoint":"https://a.example/","tenant_id":"t1"})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"device.json"});
  // Folders made along the way get 0777 less the file-creation mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "made"), 0777u & ~mask);

  config["endpoint"] = WipedText("\xff");
  EXPECT_EQ(write_json_file(dir.root(), "device.json", config).error(),
            "json_encode_failed:a JSON string is not valid UTF-8");
  EXPECT_FALSE(fs::exists(dir / "device.json"));
}

TEST(WritePrivateFileAtomic, ReplacesWholeAndLeavesNothingBehind) {
  ScratchDir dir;
  const fs::path file = dir / "state.json";
  ASSERT_TRUE(write_private_file_atomic(file, std::string(100000, 'a')));
  ASSERT_TRUE(write_private_file_atomic(file, "b"));
  EXPECT_EQ(read_bytes(file), "b");
  ASSERT_TRUE(write_private_file_atomic(file, ""));
  EXPECT_EQ(read_bytes(file), "");
  EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"state.json"});
}

TEST(WritePrivateFileAtomic, FailuresLeaveTheTargetAsItWas) {
  ScratchDir dir;
  const fs::path target = dir.write("target", "old");
  fs::create_symlink(target, dir / "link");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked-folder");
  dir.write("full/entry", "x");  // a folder whose rename target is not empty
  dir.write("plain-file", "x");

  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "link", "symlink_refused:" + (dir / "link").native()},
      {dir / "linked-folder/f", "symlink_refused:" + (dir / "linked-folder").native()},
      {"/", "missing_parent_directory"},
      {"", "missing_parent_directory"},
      {dir / "plain-file/below/f", "mkdir_failed:Not a directory (os error 20)"},
      {dir / "full", "atomic_rename_failed:Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto written = write_private_file_atomic(c.path, "new");
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), c.error) << c.path;
  }
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(fs::read_symlink(dir / "link"), target);
  EXPECT_EQ(read_bytes(dir / "full/entry"), "x");
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  // No temporary file is left anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(dir.root())) {
    EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp")) << entry.path();
  }
}

TEST(EnsureOwnedPrivateDir, MakesAnOwnedFolderMode700) {
  ScratchDir dir;
  ASSERT_TRUE(ensure_owned_private_dir(dir / "new/private"));
  EXPECT_EQ(mode_of(dir / "new/private"), 0700u);

  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", static_cast<fs::perms>(0755));
  dir.write("open/file", "x");
  dir.write("open/sub/inner", "x");
  fs::create_symlink("inner", dir / "open/sub/link");  // one level down: not looked at
  ASSERT_TRUE(ensure_owned_private_dir(dir / "open"));
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
}

TEST(EnsureOwnedPrivateDir, RefusesLinksAndOtherFiles) {
  ScratchDir dir;
  fs::create_directory(dir / "with-link");
  fs::create_symlink("/etc", dir / "with-link/escape");
  fs::create_directory_symlink(dir / "with-link", dir / "folder-link");
  dir.write("file", "x");

  EXPECT_EQ(ensure_owned_private_dir(dir / "with-link").error(), "child_symlink_refused");
  EXPECT_EQ(ensure_owned_private_dir(dir / "folder-link").error(),
            "symlink_refused:" + (dir / "folder-link").native());
  EXPECT_EQ(ensure_owned_private_dir(dir / "file/below").error(),
            "create_dir_failed:Not a directory (os error 20)");
  // An existing file is no folder that creation could accept.
  EXPECT_EQ(ensure_owned_private_dir(dir / "file").error(),
            "create_dir_failed:File exists (os error 17)");
}

TEST(EnsureOwnedPrivateDir, RefusesAnotherUsersFolderWithoutChangingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ScratchDir dir;
  fs::create_directory(dir / "theirs");
  fs::permissions(dir / "theirs", static_cast<fs::perms>(0755));
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(ensure_owned_private_dir(dir / "theirs").error(), "directory_owner_mismatch");
  EXPECT_EQ(mode_of(dir / "theirs"), 0755u);
}

// A JSON object of exactly `size` bytes.
std::string object_of_size(std::size_t size) {
  return R"({"a":")" + std::string(size - 8, 'x') + "\"}";
}

TEST(ReadPrivateFile, ReadsABoundedRegularFileThroughTheDecodeStep) {
  ScratchDir dir;
  dir.write("max", object_of_size(kPrivateFileLimit));
  dir.write("over", object_of_size(kPrivateFileLimit + 1));
  dir.write("array", "[1,2]");
  dir.write("broken", R"({"token":"secret-value)");
  dir.write("ok", R"({"b":[true,null],"a":1})");
  fs::create_symlink(dir / "ok", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto max = read_private_file(dir / "max", stored_in_clear);
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ((*max)["a"].get_ref<const WipedText&>().size(), kPrivateFileLimit - 8);

  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"over", "enrollment_file_invalid"},
      {"missing", "enrollment_stat_failed:No such file or directory (os error 2)"},
      {"array", "enrollment_not_object"},
      {"broken", "enrollment_json_invalid:EOF while parsing a string at line 1 column 22"},
      {"link", "symlink_refused:" + (dir / "link").native()},
      {"fifo", "enrollment_file_invalid"},
      {"", "enrollment_file_invalid"},  // the folder itself
  };
  for (const auto& c : cases) {
    auto read = read_private_file(dir / c.name, stored_in_clear);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }

  // The decode step sees the stored bytes; its error is handed on unchanged.
  std::string seen;
  auto refused = read_private_file(dir / "ok", [&](std::span<const std::uint8_t> stored) {
    seen.assign(reinterpret_cast<const char*>(stored.data()), stored.size());
    return std::expected<base::SecretBytes, std::string>(std::unexpect, "sealed_decrypt_failed");
  });
  EXPECT_EQ(refused.error(), "sealed_decrypt_failed");
  EXPECT_EQ(seen, R"({"b":[true,null],"a":1})");
  auto decoded = read_private_file(dir / "array", [](std::span<const std::uint8_t>) {
    return std::expected<base::SecretBytes, std::string>(base::SecretBytes::from(R"({"x":2})"));
  });
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Document::parse(R"({"x":2})"));
}

TEST(WritePrivateJsonObject, StoresWhatTheEncodeStepMakesOfTheCompactText) {
  ScratchDir dir;
  DocumentObject record;
  record.emplace("user_token", "tok");
  record.emplace("auth_state", "active");
  std::string plaintext;
  auto reverse = [&](std::span<const std::uint8_t> bytes) {
    plaintext.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return std::expected<std::vector<std::uint8_t>, std::string>(
        std::vector<std::uint8_t>(bytes.rbegin(), bytes.rend()));
  };
  ASSERT_TRUE(write_private_json_object(dir / "enrollment.enc", record, reverse));
  EXPECT_EQ(plaintext, R"({"auth_state":"active","user_token":"tok"})");
  EXPECT_EQ(read_bytes(dir / "enrollment.enc"), R"(}"kot":"nekot_resu","evitca":"etats_htua"{)");
  EXPECT_EQ(mode_of(dir / "enrollment.enc"), 0600u);

  auto refuse = [](std::span<const std::uint8_t>) {
    return std::expected<std::vector<std::uint8_t>, std::string>(std::unexpect,
                                                                 "seal_encrypt_failed");
  };
  EXPECT_EQ(write_private_json_object(dir / "other.enc", record, refuse).error(),
            "seal_encrypt_failed");
  record.insert_or_assign("user_token", WipedText("\xc3"));
  EXPECT_EQ(write_private_json_object(dir / "other.enc", record, reverse).error(),
            "enrollment_encode_failed:a JSON string is not valid UTF-8");
  EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"enrollment.enc"});
}

TEST(RefuseSymlink, RefusesOnlyAnExistingLink) {
  ScratchDir dir;
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(refuse_symlink(dir / "dangling").error(),
            "symlink_refused:" + (dir / "dangling").native());
  EXPECT_TRUE(refuse_symlink(dir / "missing"));
  EXPECT_TRUE(refuse_symlink(dir.root()));
  EXPECT_TRUE(refuse_symlink(std::string("a\0b", 3)));
  // A path shown in an error is UTF-8, invalid bytes replaced.
  fs::create_symlink(dir / "nowhere", dir / "bad\xff");
  EXPECT_EQ(refuse_symlink(dir / "bad\xff").error(),
            "symlink_refused:" + (dir / "bad").native() + "\xEF\xBF\xBD");
}

TEST(HexLower32, RendersEveryByteAsTwoLowerCaseDigits) {
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(hex_lower_32(digest),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

}  // namespace
}  // namespace kesu::launcher
