// The digest of a file, the payload check of a bundle and the code-signature rules, the last
// with scripts standing in for the code-signature tool (Linux has none).
#include "launcher/updater/update_package.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "launcher/files/tests/scratch_dir.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

std::string digest_of(std::string_view bytes) {
  return base::sha256::hex(bytes).value();
}

TEST(Sha256File, ReadsInPiecesAndOnlyRegularFiles) {
  ScratchDir dir;
  EXPECT_EQ(sha256_file_hex(dir.write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file_hex(dir.write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string large(3 * kPackagePieceBytes + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  EXPECT_EQ(sha256_file_hex(dir.write("large", large)), digest_of(large));
  fs::create_symlink(dir / "abc", dir / "link");
  EXPECT_EQ(sha256_file_hex(dir / "link"), sha256_file_hex(dir / "abc"));  // followed
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"fifo", "missing", "."}) {
    EXPECT_EQ(sha256_file_hex(dir / name).error(), "update_local_file_operation_failed") << name;
  }
}

TEST(InstalledPayload, EveryListedFileByItsDigest) {
  ScratchDir dir;
  const fs::path bundle = dir / "VAXO.app";
  dir.write("VAXO.app/Contents/MacOS/VaxoLauncher", "launcher");
  dir.write("VAXO.app/Contents/Resources/a.txt", "a");
  dir.write("VAXO.app/Contents/Resources/unlisted", "anything");
  const std::map<std::string, std::string> files = {
      {"Contents/MacOS/VaxoLauncher", digest_of("launcher")},
      {"Contents/Resources/a.txt", digest_of("a")}};
  EXPECT_TRUE(verify_installed_payload(bundle, files));

  const auto with = [&](const std::string& path, const std::string& digest) {
    auto changed = files;
    changed[path] = digest;
    const auto checked = verify_installed_payload(bundle, changed);
    return checked ? std::string("ok") : checked.error();
  };
  EXPECT_EQ(with("Contents/Resources/a.txt", digest_of("b")), "update_installed_payload_mismatch");
  EXPECT_EQ(with("Contents/Resources/missing", digest_of("")), "update_installed_payload_mismatch");
  EXPECT_EQ(with("Contents/Resources", digest_of("")), "update_installed_payload_mismatch");
  fs::create_symlink("a.txt", bundle / "Contents/Resources/link");
  EXPECT_EQ(with("Contents/Resources/link", digest_of("a")), "update_reparse_refused");
  ASSERT_EQ(::mkfifo((bundle / "Contents/Resources/fifo").c_str(), 0600), 0);
  EXPECT_EQ(with("Contents/Resources/fifo", digest_of("")), "update_installed_payload_mismatch");
}

// A stand-in for the code-signature tool: records its arguments, exits `verify_status` for
// --verify, and for -dvv writes `details` to its standard error and exits `details_status`.
fs::path codesign_script(const ScratchDir& dir, int verify_status, std::string_view details,
                         int details_status = 0) {
  const fs::path script = dir.write(
      "codesign", "#!/bin/sh\necho \"$*\" >>'" + (dir / "calls").native() +
                      "'\nif [ \"$1\" = --verify ]; then exit " + std::to_string(verify_status) +
                      "; fi\nprintf '%s' '" + std::string(details) + "' >&2\nexit " +
                      std::to_string(details_status) + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(Codesign, TheFirstTeamLineDecides) {
  const struct {
    const char* what;
    int verify_status;
    std::string details;
    int details_status;
    std::string team;
    std::string outcome;
  } cases[] = {
      {"verified, no team asked", 0, "", 0, "", "ok"},
      {"refused", 1, "", 0, "", "update_codesign_verify_failed"},
      {"the team", 0, "Identifier=com.vaxo\nTeamIdentifier=ABCDE12345\n", 0, "ABCDE12345", "ok"},
      {"white space around the team", 0, "TeamIdentifier= \tABCDE12345 \r\n", 0, "ABCDE12345",
       "ok"},
      {"another team", 0, "TeamIdentifier=ZYXWV98765\n", 0, "ABCDE12345",
       "update_codesign_team_id_mismatch"},
      {"the first line decides", 0, "TeamIdentifier=not set\nTeamIdentifier=ABCDE12345\n", 0,
       "ABCDE12345", "update_codesign_team_id_mismatch"},
      {"indented line", 0, " TeamIdentifier=ABCDE12345\n", 0, "ABCDE12345",
       "update_codesign_team_id_mismatch"},
      {"no team line", 0, "Identifier=com.vaxo\n", 0, "ABCDE12345",
       "update_codesign_team_id_mismatch"},
      {"details refused", 0, "TeamIdentifier=ABCDE12345\n", 1, "ABCDE12345",
       "update_codesign_verify_failed"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    UpdateTools tools;
    tools.codesign = codesign_script(dir, c.verify_status, c.details, c.details_status);
    const auto checked = verify_codesign(dir / "VAXO.app", c.team, tools);
    EXPECT_EQ(checked ? std::string("ok") : checked.error(), c.outcome) << c.what;
  }
  // Without a team the tool runs once, with exactly these arguments.
  ScratchDir dir;
  UpdateTools tools;
  tools.codesign = codesign_script(dir, 0, "");
  ASSERT_TRUE(verify_codesign(dir / "VAXO.app", "", tools));
  EXPECT_EQ(testing::read_bytes(dir / "calls"),
            "--verify --deep --strict --verbose=2 " + (dir / "VAXO.app").native() + "\n");
  tools.codesign = dir / "no-such-tool";
  EXPECT_EQ(verify_codesign(dir / "VAXO.app", "", tools).error(), "update_codesign_verify_failed");
}

TEST(Codesign, RunsOnlyWhenThePolicyRequiresIt) {
  ScratchDir dir;
  UpdateTools tools;
  tools.codesign = codesign_script(dir, 1, "");
  UpdatePolicy policy;
  policy.require_codesign = false;
  EXPECT_TRUE(verify_codesign_if_required(policy, dir / "VAXO.app", tools));
  EXPECT_FALSE(fs::exists(dir / "calls"));
  policy.require_codesign = true;
  EXPECT_EQ(verify_codesign_if_required(policy, dir / "VAXO.app", tools).error(),
            "update_codesign_verify_failed");
  // The tool the platform would have: none here, so signing cannot be required on Linux.
  EXPECT_EQ(verify_codesign_if_required(policy, dir / "VAXO.app").error(),
            "update_codesign_verify_failed");
}

}  // namespace
}  // namespace kesu::launcher
