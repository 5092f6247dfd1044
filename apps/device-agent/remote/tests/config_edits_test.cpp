// Edits of the sealed configuration under its lock: the pairing flow's two edits, the refusal to
// save over a file that cannot be used, and the lock against another holder.
#include "device-agent/remote/config_edits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/sha256.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/remote/tests/remote_profile.h"

namespace kesu::device_agent::remote {
namespace {

using kesu::testing::read_bytes;
using kesu::testing::ScratchDir;
using records::PeerTier;

using testing::kDevice;
constexpr LockTiming kShort{std::chrono::milliseconds(5), std::chrono::milliseconds(100)};

struct Profile : testing::RemoteProfile {
  std::expected<records::RemoteControlConfig, std::string> record(std::string_view peer,
                                                                  std::string_view session = "s",
                                                                  LockTiming timing = {}) {
    return blocking::record_paired_peer(
        profile, kDevice, keychain,
        {peer, "Phone", "tok-" + std::string(peer), PeerTier::TaskDispatcher, session}, timing);
  }
};

records::SasDecision decision(std::string session, std::string peer) {
  return {.session_id = std::move(session), .peer_id = std::move(peer)};
}

TEST(RecordPairedPeer, StartsFromTheDefaultAndStoresOnlyTheDigest) {
  Profile p;
  auto saved = p.record("peer-a");
  ASSERT_TRUE(saved) << saved.error();
  const auto config = p.load();
  EXPECT_EQ(config.device_slug, *records::default_device_slug(kDevice));
  ASSERT_EQ(config.paired_peers.size(), 1u);
  const auto& peer = config.paired_peers[0];
  EXPECT_EQ(peer.peer_id, "peer-a");
  EXPECT_EQ(peer.label, "Phone");
  EXPECT_EQ(peer.paired_token_sha256, *base::sha256::hex(std::string_view("tok-peer-a")));
  EXPECT_EQ(peer.created_at_ms, peer.last_seen_ms);
  EXPECT_GT(peer.created_at_ms, 0u);
  EXPECT_TRUE(config.find_verified_peer("peer-a", "tok-peer-a"));
  EXPECT_EQ(read_bytes(p.config_path()).find("tok-peer-a"), std::string::npos);
}

TEST(RecordPairedPeer, ReplacesMovesAndKeepsThirtyTwo) {
  Profile p;
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(p.record("peer-" + std::to_string(i)));
  auto config = p.load();
  ASSERT_EQ(config.paired_peers.size(), 32u);
  EXPECT_EQ(config.paired_peers.front().peer_id, "peer-1");  // the oldest went
  EXPECT_EQ(config.paired_peers.back().peer_id, "peer-32");

  const auto before = config.paired_peers[0].created_at_ms;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(p.record("peer-1"));
  config = p.load();
  ASSERT_EQ(config.paired_peers.size(), 32u);
  EXPECT_EQ(config.paired_peers.front().peer_id, "peer-2");
  EXPECT_EQ(config.paired_peers.back().peer_id, "peer-1");
  EXPECT_GT(config.paired_peers.back().created_at_ms, before);
}

TEST(RecordPairedPeer, ConsumesThePairingSessionsDecisions) {
  Profile p;
  ASSERT_TRUE(blocking::edit_remote_config(p.profile, kDevice, p.keychain, [](auto& c) {
    c.sas_decisions = {decision("s1", "a"), decision("s2", "b"), decision("s1", "c"),
                       decision("s3", "d")};
    return true;
  }));
  ASSERT_TRUE(p.record("peer-a", "s1"));
  auto config = p.load();
  ASSERT_EQ(config.sas_decisions.size(), 2u);
  EXPECT_EQ(config.sas_decisions[0].session_id, "s2");
  EXPECT_EQ(config.sas_decisions[1].session_id, "s3");

  auto removed = blocking::remove_sas_decision(p.profile, kDevice, p.keychain, "s3");
  ASSERT_TRUE(removed);
  EXPECT_EQ(p.load().sas_decisions, std::vector{decision("s2", "b")});
  // Nothing to remove: nothing is written.
  const auto signature = file_signature(p.config_path());
  ASSERT_TRUE(blocking::remove_sas_decision(p.profile, kDevice, p.keychain, "s9"));
  EXPECT_EQ(file_signature(p.config_path()), signature);
}

TEST(EditRemoteConfig, NeverSavesOverAFileItCannotUse) {
  const std::vector<std::uint8_t> other_key(32, 0x42);
  struct Case {
    const char* name;
    std::function<void(Profile&)> place;
  };
  const Case cases[] = {
      {"sealed under another key",
       [&](Profile& p) {
         ASSERT_TRUE(p.record("first"));  // makes our key
         auto envelope = records::seal_remote_config(other_key, {.device_slug = "desk-one"});
         ASSERT_TRUE(write_file_atomically(p.config_path(), *envelope, true));
       }},
      {"our key gone",
       [&](Profile& p) {
         ASSERT_TRUE(p.record("first"));
         fs::remove_all(p.dir / "keychain");
       }},
      {"too large",
       [](Profile& p) {
         p.dir.write("profile/remote-control.config.sealed", std::string(262145, 'x'));
       }},
      {"damaged", [](Profile& p) { p.dir.write("profile/remote-control.config.sealed", "junk"); }},
  };
  for (const auto& c : cases) {
    Profile p;
    c.place(p);
    const std::string before = read_bytes(p.config_path());
    auto saved = p.record("second");
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), "config_unusable") << c.name;
    EXPECT_EQ(read_bytes(p.config_path()), before) << c.name;
    EXPECT_EQ(blocking::remove_sas_decision(p.profile, kDevice, p.keychain, "s").error(), "config_unusable");
  }
}

TEST(EditRemoteConfig, ALinkInTheFilesPlaceIsRefusedByTheWriter) {
  Profile p;
  const auto target = p.dir.write("target", "kept");
  fs::create_symlink(target, p.config_path());
  EXPECT_EQ(p.record("peer-a").error(), "refused_symlink_target");
  EXPECT_TRUE(fs::is_symlink(p.config_path()));
  EXPECT_EQ(read_bytes(target), "kept");
}

TEST(ConfigLock, WaitsForAnotherHolderAndGivesUpInTime) {
  Profile p;
  const auto lock_path = p.profile / kRemoteConfigLockFile;
  base::UniqueFd holder(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  auto timed_out = p.record("peer-a", "s", kShort);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "config_lock_timeout");
  EXPECT_FALSE(fs::exists(p.config_path()));

  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::flock(holder.get(), LOCK_UN);
  });
  const auto start = std::chrono::steady_clock::now();
  auto saved = p.record("peer-a");
  release.join();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_TRUE(fs::exists(lock_path));  // never removed
  EXPECT_EQ(kesu::testing::mode_of(lock_path), 0600u);
}

TEST(ConfigLock, RefusesALockFileThatIsNotOurs) {
  Profile p;
  const auto target = p.dir.write("elsewhere", "");
  fs::create_symlink(target, p.profile / kRemoteConfigLockFile);
  EXPECT_EQ(p.record("peer-a").error(), "config_lock_failed");
  fs::remove(p.profile / kRemoteConfigLockFile);
  fs::create_directory(p.profile / kRemoteConfigLockFile);
  EXPECT_EQ(p.record("peer-a").error(), "config_lock_failed");
  EXPECT_EQ(
      blocking::record_paired_peer(p.dir / "missing", kDevice, p.keychain, {"a", "b", "c", {}, "s"}).error(),
      "config_lock_failed");
}

TEST(EditRemoteConfig, ConcurrentEditsAreAllKept) {
  Profile p;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto done = t == 0 ? blocking::edit_remote_config(p.profile, kDevice, p.keychain,
                                                [](auto& c) {
                                                  ++c.pair_request_nonce;
                                                  return true;
                                                })
                           : p.record("peer-" + std::to_string(i));
        if (!done) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto config = p.load();
  EXPECT_EQ(config.pair_request_nonce, static_cast<std::uint64_t>(kEach));
  EXPECT_EQ(config.paired_peers.size(), static_cast<std::size_t>(kEach));
}

}  // namespace
}  // namespace kesu::device_agent::remote
