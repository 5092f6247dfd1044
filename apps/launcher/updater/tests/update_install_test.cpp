// The target check and the install: the exchange and the exchange back, what is left beside the
// target after each outcome, and the code-signature tool only when the policy asks for it.
#include "launcher/updater/update_install.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "launcher/files/tests/scratch_dir.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_bytes;
using testing::ScratchDir;

std::string outcome(const std::expected<fs::path, std::string>& target) {
  return target ? target->native() : target.error();
}

TEST(UpdateTarget, AnAbsoluteRealBundleWithItsLauncher) {
  ScratchDir dir;
  const std::string root = dir.root().native();
  dir.write("Apps/VAXO.app/Contents/MacOS/VaxoLauncher", "launcher");
  dir.write("Apps/Other.app/Contents/MacOS/VaxoLauncher", "launcher");
  fs::create_directories(dir / "Apps/Folder/Contents/MacOS");
  dir.write("Apps/Folder/Contents/MacOS/VaxoLauncher", "launcher");
  fs::create_directories(dir / "Apps/Empty.app/Contents/MacOS");
  fs::create_directories(dir / "Apps/Dir.app/Contents/MacOS/VaxoLauncher");
  dir.write("Apps/File.app", "");
  fs::create_symlink(dir / "Apps/VAXO.app", dir / "Apps/Link.app");
  fs::create_symlink(dir / "Apps", dir / "AppsLink");
  dir.write("Apps/M.app/Contents/x", "");
  fs::create_symlink(dir / "Apps/VAXO.app/Contents/MacOS", dir / "Apps/M.app/Contents/MacOS");
  dir.write("Apps/L.app/Contents/MacOS/real", "");
  fs::create_symlink("real", dir / "Apps/L.app/Contents/MacOS/VaxoLauncher");
  const struct {
    std::optional<std::string> value;
    std::string outcome;
  } cases[] = {
      {root + "/Apps/VAXO.app", root + "/Apps/VAXO.app"},
      {" " + root + "/Apps/VAXO.app//\n", root + "/Apps/VAXO.app"},
      {root + "/Apps/Other.app", root + "/Apps/Other.app"},  // the name is the user's
      {std::nullopt, "update_entrypoint_changed"},
      {" \t", "update_entrypoint_changed"},
      {"Apps/VAXO.app", "update_entrypoint_changed"},
      {root + "/Apps/Missing.app", "update_entrypoint_changed"},
      {root + "/Apps/File.app", "update_entrypoint_changed"},
      {root + "/Apps/Folder", "update_entrypoint_changed"},
      {root + "/Apps/Empty.app", "update_entrypoint_changed"},
      {root + "/Apps/Dir.app", "update_entrypoint_changed"},
      {root + "/Apps/Link.app", "update_reparse_refused"},
      {root + "/Apps/Link.app/", "update_reparse_refused"},
      {root + "/AppsLink/VAXO.app", "update_reparse_refused"},
      {root + "/AppsLink/../Apps/VAXO.app", "update_reparse_refused"},
      {root + "/Apps/M.app", "update_reparse_refused"},
      {root + "/Apps/L.app", "update_reparse_refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_update_target(c.value)), c.outcome) << c.value.value_or("(none)");
  }
}

// An installed bundle, a new one unpacked in the cache, and the manifest of the new one.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("Apps/VAXO.app/Contents/MacOS/VaxoLauncher", "old launcher");
    dir_.write("Apps/VAXO.app/Contents/Resources/old-only", "old");
    dir_.write("cache/VAXO.app/Contents/MacOS/VaxoLauncher", "new launcher");
    dir_.write("cache/VAXO.app/Contents/Resources/a.txt", "a");
    manifest_.files = {{"Contents/MacOS/VaxoLauncher", digest("new launcher")},
                       {"Contents/Resources/a.txt", digest("a")}};
  }
  static std::string digest(std::string_view bytes) { return base::sha256::hex(bytes).value(); }
  // The marks are recorded with what the target held then and whether the copy was staged.
  std::string install(const UpdateTools& tools = {}) {
    const InstallMarker marker{
        .mark =
            [this] {
              marks_.push_back("mark: " + launcher() + (fs::exists(staging()) ? ", staged" : ""));
              return mark_succeeds_;
            },
        .unmark = [this] { marks_.push_back("unmark: " + launcher()); }};
    const auto installed =
        install_update_bundle(target(), dir_ / "cache/VAXO.app", policy_, manifest_, tools, marker);
    return installed ? "ok" : installed.error();
  }
  fs::path target() const { return dir_ / "Apps/VAXO.app"; }
  std::string launcher() const { return read_bytes(target() / "Contents/MacOS/VaxoLauncher"); }
  fs::path staging() const {
    return dir_ / ("Apps/" + std::string(kStagingPrefix) + std::to_string(::getpid()));
  }
  // A stand-in for the code-signature tool running `body`.
  fs::path codesign(std::string_view body) const {
    const fs::path script = dir_.write("codesign", "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  ScratchDir dir_;
  UpdatePolicy policy_;
  UpdateManifest manifest_;
  std::vector<std::string> marks_;
  bool mark_succeeds_ = true;
};

using Marks = std::vector<std::string>;

TEST_F(Install, ReplacesTheBundleAndLeavesNothingBeside) {
  UpdateTools tools;
  tools.codesign = codesign("touch '" + (dir_ / "signature-checked").native() + "'");
  EXPECT_EQ(install(tools), "ok");
  EXPECT_EQ(launcher(), "new launcher");
  EXPECT_FALSE(fs::exists(target() / "Contents/Resources/old-only"));
  EXPECT_EQ(names_in(dir_ / "Apps"), std::vector<std::string>{"VAXO.app"});
  EXPECT_FALSE(fs::exists(dir_ / "signature-checked"));  // not required by the policy
  EXPECT_TRUE(fs::exists(dir_ / "cache/VAXO.app"));      // copied, not moved
  EXPECT_EQ(marks_, Marks{"mark: old launcher, staged"});
}

TEST_F(Install, ALeftoverStagingCopyIsReplacedNotMerged) {
  dir_.write("Apps/" + staging().filename().native() + "/Contents/stale", "stale");
  EXPECT_EQ(install(), "ok");
  EXPECT_FALSE(fs::exists(target() / "Contents/stale"));
  EXPECT_EQ(names_in(dir_ / "Apps"), std::vector<std::string>{"VAXO.app"});
}

TEST_F(Install, AFileChangedAfterTheCheckIsFoundInPlaceAndTheOldBundlePutBack) {
  dir_.write("cache/VAXO.app/Contents/Resources/a.txt", "changed");
  EXPECT_EQ(install(), "update_installed_payload_mismatch");
  EXPECT_EQ(launcher(), "old launcher");
  EXPECT_EQ(names_in(dir_ / "Apps"), std::vector<std::string>{"VAXO.app"});
  EXPECT_EQ(marks_, (Marks{"mark: old launcher, staged", "unmark: old launcher"}));
}

TEST_F(Install, ARefusedSignaturePutsTheOldBundleBack) {
  policy_.require_codesign = true;
  policy_.apple_team_id = "ABCDE12345";
  UpdateTools tools;
  tools.codesign = codesign("[ \"$1\" = --verify ] && exit 0\necho TeamIdentifier=ZYXWV98765 >&2");
  EXPECT_EQ(install(tools), "update_codesign_team_id_mismatch");
  EXPECT_EQ(launcher(), "old launcher");
  EXPECT_EQ(names_in(dir_ / "Apps"), std::vector<std::string>{"VAXO.app"});
  EXPECT_EQ(marks_, (Marks{"mark: old launcher, staged", "unmark: old launcher"}));
}

TEST_F(Install, AFailedCopyChangesNothing) {
  UpdateTools tools;
  tools.copy = "/bin/false";
  EXPECT_EQ(install(tools), "update_local_file_operation_failed");
  EXPECT_EQ(launcher(), "old launcher");
  EXPECT_EQ(names_in(dir_ / "Apps"), std::vector<std::string>{"VAXO.app"});
  EXPECT_EQ(marks_, Marks{});
}

TEST_F(Install, AMarkThatCannotBeWrittenChangesNothing) {
  mark_succeeds_ = false;
  EXPECT_EQ(install(), "update_local_file_operation_failed");
  EXPECT_EQ(launcher(), "old launcher");
  EXPECT_EQ(names_in(dir_ / "Apps"), std::vector<std::string>{"VAXO.app"});
  EXPECT_EQ(marks_, Marks{"mark: old launcher, staged"});
}

TEST_F(Install, AFolderWithoutWriteAccessIsRefusedBeforeAnyChange) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere (the script test covers it)";
  fs::permissions(dir_ / "Apps", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(install(), "update_access_denied");
  fs::permissions(dir_ / "Apps", fs::perms::owner_all);
  EXPECT_EQ(launcher(), "old launcher");
  EXPECT_EQ(names_in(dir_ / "Apps"), std::vector<std::string>{"VAXO.app"});
  EXPECT_EQ(marks_, Marks{});
}

// When the exchange back fails, the staging copy holds the only good bundle: it is kept. The
// stand-in tool makes the staging copy immutable (root only, on a file system with the flag)
// before it refuses the new bundle.
TEST_F(Install, WhenTheExchangeBackFailsTheOldBundleIsKept) {
  if (::geteuid() != 0 || std::system("command -v chattr >/dev/null") != 0) {
    GTEST_SKIP() << "needs root and chattr";
  }
  policy_.require_codesign = true;
  UpdateTools tools;
  tools.codesign = codesign("chattr +i '" + staging().native() + "' || exit 2\nexit 1");
  const std::string result = install(tools);
  const bool immutable =
      std::system(("chattr -i '" + staging().native() + "' 2>/dev/null").c_str()) == 0 &&
      fs::exists(staging());
  if (!immutable) GTEST_SKIP() << "the file system has no immutable flag";
  EXPECT_EQ(result, "update_codesign_verify_failed");
  EXPECT_EQ(launcher(), "new launcher");  // the rejected bundle stayed at the target
  EXPECT_EQ(read_bytes(staging() / "Contents/MacOS/VaxoLauncher"), "old launcher");
  EXPECT_EQ(marks_, Marks{"mark: old launcher, staged"});  // the intent stays
}

}  // namespace
}  // namespace kesu::launcher
