// The remote session cryptography against an independent implementation: a Node script using
// only Node's crypto plays the mobile peer and drives `devlink remote-peer` over pipes.
#include "base/testing/tree.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct ChildRun {
  int status = -1;
  std::string output;
};

ChildRun run_child(std::vector<std::string> argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  char path[] = "PATH=/usr/local/bin:/usr/bin:/bin";
  char* env[] = {path, nullptr};
  // Its own process group, standard input from /dev/null, only PATH in the environment.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ChildRun result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (spawned != 0) return result;
  ::waitpid(pid, &result.status, 0);
  return result;
}

TEST(RemoteNodePeer, HandshakeAndFramesAgreeWithNodeCrypto) {
  ChildRun r =
      run_child({"node", kesu::testing::source_path("tools/peers/remote-peer.mjs"), kesu::testing::bin_path("devlink")});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  EXPECT_NE(r.output.find("ok both ends show the short code"), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("PASS\n")) << r.output;
}

TEST(RemoteNodePeer, SelftestRefusesReplayAndTampering) {
  ChildRun r = run_child({kesu::testing::bin_path("devlink"), "remote-selftest"});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  EXPECT_NE(r.output.find("frame 3: remote frame sequence replay or non-monotonic\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("frame 4: AEAD authentication or decryption failed\n"), std::string::npos)
      << r.output;
}

}  // namespace
