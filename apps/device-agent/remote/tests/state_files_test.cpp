// The remote-control files: the atomic writer, reading and saving the sealed configuration, and
// removing the ticket and status files.
#include "device-agent/remote/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/testing/scratch_dir.h"
#include "device-agent/remote/tests/remote_profile.h"

namespace kesu::device_agent::remote {
namespace {

using kesu::testing::mode_of;
using kesu::testing::names_in;
using kesu::testing::read_bytes;
using kesu::testing::ScratchDir;

using testing::kDevice;
using Profile = testing::RemoteProfile;

TEST(WriteFileAtomically, ReplacesWholeWithTheModeGiven) {
  ScratchDir dir;
  const mode_t old_umask = ::umask(077);  // the mode given holds whatever the umask
  for (bool private_file : {true, false}) {
    const auto path = dir / (private_file ? "private.json" : "shared.json");
    dir.write(private_file ? "private.json" : "shared.json", "old content, longer than the new");
    ASSERT_TRUE(write_file_atomically(path, std::string_view("new"), private_file));
    EXPECT_EQ(read_bytes(path), "new");
    EXPECT_EQ(mode_of(path), private_file ? 0600u : 0644u);
  }
  ::umask(old_umask);
  EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"private.json", "shared.json"}));
}

TEST(WriteFileAtomically, RefusesALinkAndLeavesIt) {
  ScratchDir dir;
  const auto target = dir.write("target", "kept");
  fs::create_symlink(target, dir / "link");
  auto written = write_file_atomically(dir / "link", std::string_view("x"), true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "refused_symlink_target");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_bytes(target), "kept");
  // A dangling link is refused too.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(write_file_atomically(dir / "dangling", std::string_view("x"), true).error(),
            "refused_symlink_target");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(WriteFileAtomically, FailureLeavesThePreviousFileAndNoTemporary) {
  ScratchDir dir;
  // The rename cannot replace a folder: nothing changes and the temporary file goes.
  fs::create_directory(dir / "busy");
  dir.write("busy/inside", "x");
  EXPECT_EQ(write_file_atomically(dir / "busy", std::string_view("x"), true).error(),
            "atomic_write_failed");
  EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"busy"}));
  EXPECT_EQ(read_bytes(dir / "busy/inside"), "x");
  EXPECT_EQ(write_file_atomically(dir / "missing-folder/f", std::string_view("x"), true).error(),
            "atomic_write_failed");
  EXPECT_EQ(write_file_atomically("/", std::string_view("x"), true).error(), "missing_parent_dir");
  EXPECT_EQ(write_file_atomically("", std::string_view("x"), true).error(), "missing_parent_dir");
}

TEST(RemoteConfigFile, UnusableFilesReadAsTheDefault) {
  const records::RemoteControlConfig stored{
      .enabled = true, .device_slug = "desk-one", .revocation_epoch = 4, .pair_request_nonce = 9};
  const std::string default_slug = *records::default_device_slug(kDevice);
  struct Case {
    const char* name;
    std::function<void(Profile&)> place;
    ConfigFileState state;
  };
  const std::vector<std::uint8_t> other_key(32, 0x5a);
  const Case cases[] = {
      {"missing", [](Profile&) {}, ConfigFileState::missing},
      {"sealed by us",
       [&](Profile& p) { ASSERT_TRUE(save_remote_config(p.profile, stored, p.keychain)); },
       ConfigFileState::usable},
      {"262,145 bytes",
       [](Profile& p) {
         p.dir.write("profile/remote-control.config.sealed", std::string(262145, 'x'));
       },
       ConfigFileState::unusable},
      {"a link to a good file",
       [&](Profile& p) {
         ASSERT_TRUE(save_remote_config(p.profile, stored, p.keychain));
         fs::rename(p.config_path(), p.dir / "elsewhere");
         fs::create_symlink(p.dir / "elsewhere", p.config_path());
       },
       ConfigFileState::symlink},
      {"sealed under another key",
       [&](Profile& p) {
         ASSERT_TRUE(save_remote_config(p.profile, stored, p.keychain));  // our key exists
         auto envelope = records::seal_remote_config(other_key, stored);
         ASSERT_TRUE(envelope);
         ASSERT_TRUE(write_file_atomically(p.config_path(), *envelope, true));
       },
       ConfigFileState::unusable},
      {"a folder", [](Profile& p) { fs::create_directory(p.config_path()); },
       ConfigFileState::unusable},
  };
  for (const auto& c : cases) {
    Profile p;
    c.place(p);
    const auto read = read_remote_config_file(p.profile, kDevice, p.keychain);
    EXPECT_EQ(read.state, c.state) << c.name;
    const auto loaded = load_remote_config(p.profile, kDevice, p.keychain);
    ASSERT_TRUE(loaded) << c.name;
    if (c.state == ConfigFileState::usable) {
      EXPECT_EQ(*loaded, stored) << c.name;
    } else {
      EXPECT_EQ(*loaded, default_remote_config(kDevice)) << c.name;
      EXPECT_EQ(loaded->device_slug, default_slug);
      EXPECT_FALSE(loaded->enabled);
      EXPECT_TRUE(loaded->require_sas_for_new_peer);
    }
  }
}

TEST(RemoteConfigFile, AFileThatCannotBeReadGivesNothing) {
  Profile p;
  ASSERT_TRUE(save_remote_config(p.profile, {.device_slug = "desk-one"}, p.keychain));
  // Someone else's file is not read (as root the owner is changed; otherwise the mode).
  if (::geteuid() == 0)
    ASSERT_EQ(::chown(p.config_path().c_str(), 65534, 65534), 0);
  else
    fs::permissions(p.config_path(), fs::perms::none);
  EXPECT_EQ(read_remote_config_file(p.profile, kDevice, p.keychain).state,
            ConfigFileState::unreadable);
  EXPECT_FALSE(load_remote_config(p.profile, kDevice, p.keychain));
}

TEST(RemoteConfigFile, SaveChecksTheSlug) {
  struct Case {
    std::string slug;
    bool saved;
  };
  const Case cases[] = {
      {"-desk", false},
      {"de", false},
      {"Desk-one", false},
      {"desk-", false},
      {"abc", true},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
  };
  for (const auto& c : cases) {
    Profile p;
    const records::RemoteControlConfig config{.device_slug = c.slug};
    auto saved = save_remote_config(p.profile, config, p.keychain);
    EXPECT_EQ(saved.has_value(), c.saved) << c.slug;
    if (!c.saved) {
      EXPECT_EQ(saved.error(), "invalid_device_slug");
      EXPECT_FALSE(fs::exists(p.config_path()));
      continue;
    }
    EXPECT_EQ(mode_of(p.config_path()), 0600u);
    EXPECT_EQ(*load_remote_config(p.profile, kDevice, p.keychain), config);
  }
}

TEST(RemoteStateFiles, RemovalIgnoresMissingFilesAndLeavesLinkTargets) {
  Profile p;
  p.dir.write("profile/remote-control.status.json", "{}");
  p.dir.write("profile/remote-control.ticket.sealed", "t");
  const auto kept = p.dir.write("kept", "k");
  fs::create_symlink(kept, p.profile / kOldRemoteTicketFile);
  remove_remote_status_files(p.profile);  // the older name is missing
  remove_pair_ticket_files(p.profile);
  EXPECT_TRUE(names_in(p.profile).empty());
  EXPECT_EQ(read_bytes(kept), "k");
  remove_remote_status_files(p.profile);  // nothing left: still fine
  remove_pair_ticket_files(p.dir / "no-such-folder");
}

TEST(FileSignature, TellsAReplacedFile) {
  ScratchDir dir;
  const auto path = dir.write("f", "one");
  const auto first = file_signature(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 3u);
  ASSERT_TRUE(write_file_atomically(path, std::string_view("two"), true));
  const auto second = file_signature(path);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);  // same size, another inode
  fs::create_symlink(path, dir / "link");
  EXPECT_FALSE(file_signature(dir / "link"));
  EXPECT_FALSE(file_signature(dir.root()));
  EXPECT_FALSE(file_signature(dir / "missing"));
}

}  // namespace
}  // namespace kesu::device_agent::remote
