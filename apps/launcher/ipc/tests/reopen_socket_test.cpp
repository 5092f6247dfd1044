// The reopen socket against real peers: this executable and a forked copy of it, socat as a
// foreign client and as a silent listener, byte copies of socat named "VaxoUpdateWorker"; the
// peers' identities from SO_PEERCRED and /proc; executable digests and their cache.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "base/testing/scratch_dir.h"
#include "launcher/ipc/peer_identity.h"
#include "launcher/ipc/reopen_socket.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a shell command line and gives its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  return *base::sha256::hex(bytes);
}

fs::path socat_path() {
  return fs::canonical(run("command -v socat | tr -d '\\n'"));
}

TEST(SamePath, ComponentByComponent) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/a/b/c", "/a/b/c", true},
      {"/a//b/./c", "/a/b/c", true},
      {"/a/b/c/", "/a/b/c", true},
      {"/a/b/../c", "/a/c", false},
      {"a/b", "/a/b", false},
      {"/a/b", "/a/bc", false},
      {"/a/B", "/a/b", false},
      {"", "", true},
      {"", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(PeerIdentity, ProcessesAndTheirExecutables) {
  EXPECT_EQ(own_executable_path(), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(peer_executable_path(::getpid()), own_executable_path());
  EXPECT_EQ(peer_executable_path(0), std::nullopt);
  EXPECT_EQ(peer_executable_path(-1), std::nullopt);

  // A program whose file was replaced after it started gives nothing.
  kesu::testing::ScratchDir dir;
  const fs::path copy = dir.root() / "sleeper";
  fs::copy_file("/bin/sleep", copy);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(copy.c_str(), "sleeper", "30", nullptr);
    ::_exit(127);
  }
  std::optional<fs::path> seen;
  for (int i = 0; i < 200 && seen != copy; ++i) {
    seen = peer_executable_path(child);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, copy);
  fs::remove(copy);
  fs::copy_file("/bin/true", copy);
  EXPECT_EQ(peer_executable_path(child), std::nullopt);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ExecutableIdentity, DigestAndAnInPlaceRewriteThatKeepsSizeAndTime) {
  kesu::testing::ScratchDir dir;
  const fs::path file = dir.write("bin/tool", "first content");
  fs::create_symlink(file, dir.root() / "link");
  auto identity = executable_identity(dir.root() / "link");
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->path, file);
  EXPECT_EQ(identity->sha256, sha256_hex("first content"));

  // Same size, modification time put back: only the change time tells.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::this_thread::sleep_for(20ms);
  { std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary) << "FIRST"; }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  identity = executable_identity(file);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->sha256, sha256_hex("FIRST content"));

  EXPECT_TRUE(executable_identity(dir.root() / "none")
                  .error()
                  .starts_with("canonicalize_binary:No such file or directory (os error 2)"));
  if (::geteuid() != 0) {  // root reads every file
    const fs::path locked = dir.write("bin/locked", "l");
    ::chmod(locked.c_str(), 0);
    EXPECT_TRUE(executable_identity(locked).error().starts_with("read_binary:Permission denied"));
  }
}

TEST(WakePipe, BothEndsCloseOnExecAndNonBlocking) {
  auto pipe = new_wake_pipe();
  ASSERT_TRUE(pipe);
  for (int fd : {pipe->read.get(), pipe->write.get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  char byte = 0;
  EXPECT_EQ(::read(pipe->read.get(), &byte, 1), -1);  // would block
  EXPECT_EQ(errno, EAGAIN);
}

class Reopen : public ::testing::Test {
 protected:
  void start(bool install_answer, ReopenPeers peers) {
    auto server = start_reopen_server(runtime(),
                                      {.activate_chat = [this] { ++activations; },
                                       .install_request =
                                           [this, install_answer] {
                                             ++installs;
                                             return install_answer;
                                           }},
                                      std::move(peers));
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      server_->wait();
    }
  }
  [[nodiscard]] fs::path runtime() const { return dir_.root() / "rt"; }
  [[nodiscard]] fs::path socket() const { return runtime() / "reopen.sock"; }
  // What socat, run from `program` (a copy of socat), receives for the bytes.
  std::string socat_says(const fs::path& program, const std::string& bytes) {
    return run("printf '" + bytes + "' | '" + program.string() + "' -t3 - UNIX-CONNECT:'" +
               socket().string() + "'");
  }
  fs::path copy_of_socat(const std::string& relative) {
    const fs::path copy = dir_.root() / relative;
    fs::create_directories(copy.parent_path());
    fs::copy_file(socat_path(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
  }

  kesu::testing::ScratchDir dir_;
  std::optional<ReopenServer> server_;
  std::atomic<int> activations{0};
  std::atomic<int> installs{0};
};

TEST_F(Reopen, ActivateChatOnlyFromTheLaunchersOwnExecutable) {
  start(true, {.activate_requester = own_executable_path(), .worker_sha256 = std::nullopt});
  EXPECT_EQ(kesu::testing::mode_of(socket()), 0600u);
  EXPECT_EQ(kesu::testing::mode_of(runtime()), 0700u);

  EXPECT_TRUE(send_activate_chat(runtime()));  // this process
  const pid_t child = ::fork();                // a second instance of the same executable
  if (child == 0) ::_exit(send_activate_chat(runtime()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(activations.load(), 2);

  // Another program, or the word in another form: closed unanswered.
  const fs::path socat = socat_path();
  for (const std::string bytes :
       {"activate_chat", "activate_chat\\n", "ACTIVATE_CHAT", "hello", ""}) {
    EXPECT_EQ(socat_says(socat, bytes), "") << bytes;
  }
  EXPECT_EQ(activations.load(), 2);
}

TEST_F(Reopen, WithoutAnExpectedRequesterNobodyActivates) {
  start(true, {});
  EXPECT_FALSE(send_activate_chat(runtime()));
  EXPECT_EQ(activations.load(), 0);
}

TEST_F(Reopen, InstallRequestNeedsTheWorkersNameAndTheLaunchersContent) {
  // Here the "launcher" whose copies may ask is socat.
  start(true, {.activate_requester = std::nullopt,
               .worker_sha256 = executable_identity(socat_path())->sha256});
  const struct {
    fs::path program;
    std::string bytes;
    std::string answer;
  } cases[] = {
      {copy_of_socat("cache/VaxoUpdateWorker"), "install_request", "closed"},
      {copy_of_socat("cache/OtherName"), "install_request", "refused"},
      {socat_path(), "install_request", "refused"},
      {copy_of_socat("cache/VaxoUpdateWorker2/VaxoUpdateWorker"), "install_request\\n", ""},
      {copy_of_socat("cache/x/VaxoUpdateWorker"), "install_", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socat_says(c.program, c.bytes), c.answer) << c.program << " " << c.bytes;
  }
  EXPECT_EQ(installs.load(), 1);

  // A program named so whose content differs.
  const fs::path other = dir_.root() / "elsewhere" / "VaxoUpdateWorker";
  fs::create_directories(other.parent_path());
  fs::copy_file(socat_path(), other);
  { std::ofstream(other, std::ios::app | std::ios::binary) << '\0'; }
  fs::permissions(other, fs::perms::owner_all);
  EXPECT_EQ(socat_says(other, "install_request"), "refused");
  EXPECT_EQ(installs.load(), 1);
}

TEST_F(Reopen, InstallAnswersComeFromTheirOwnThreadAndTheClientReadsThem) {
  // The handler takes a while: activate_chat is still answered meanwhile.
  std::atomic<bool> release{false};
  auto server = start_reopen_server(runtime(),
                                    {.activate_chat = [this] { ++activations; },
                                     .install_request =
                                         [&release] {
                                           while (!release.load()) std::this_thread::sleep_for(5ms);
                                           return false;
                                         }},
                                    {.activate_requester = own_executable_path(),
                                     .worker_sha256 = executable_identity(socat_path())->sha256});
  ASSERT_TRUE(server) << server.error();
  server_.emplace(std::move(*server));
  const fs::path worker = copy_of_socat("cache/VaxoUpdateWorker");
  std::string answer;
  std::thread waiting([&] { answer = socat_says(worker, "install_request"); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(send_activate_chat(runtime()));
  release = true;
  waiting.join();
  EXPECT_EQ(answer, "refused");

  // The client: this process is no worker, so the answer is a refusal.
  EXPECT_EQ(request_install_close(runtime()).error(), "update_client_shutdown_refused");
}

TEST(ReopenClients, NoSocketFileAndSilentOrStaleListeners) {
  kesu::testing::ScratchDir dir;
  EXPECT_TRUE(request_install_close(dir.root()).has_value());  // no launcher runs
  EXPECT_FALSE(send_activate_chat(dir.root()));

  // A stale socket file with nobody listening.
  const fs::path path = dir.root() / "reopen.sock";
  {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  EXPECT_EQ(request_install_close(dir.root()).error(), "update_client_shutdown_refused");
  fs::remove(path);

  // socat answering "ok" is a launcher that showed the chat; a silent one is not.
  const std::string listen = "socat UNIX-LISTEN:'" + path.string() + "'";
  const pid_t ok = ::fork();
  if (ok == 0) {
    ::execl("/bin/sh", "sh", "-c", (listen + " SYSTEM:'printf ok'").c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 300 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(send_activate_chat(dir.root()));
  ::kill(ok, SIGKILL);
  ::waitpid(ok, nullptr, 0);
  fs::remove(path);

  const pid_t silent = ::fork();
  if (silent == 0) {
    ::execl("/bin/sh", "sh", "-c", (listen + " SYSTEM:'sleep 10'").c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 300 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(send_activate_chat(dir.root()));  // after the 2-second receive limit
  ::kill(silent, SIGKILL);
  ::waitpid(silent, nullptr, 0);
}

TEST(ReopenServerLife, StoppingRemovesTheSocketAndALinkIsRefused) {
  kesu::testing::ScratchDir dir;
  const fs::path runtime = dir.root() / "rt";
  fs::create_directories(runtime);
  fs::create_symlink(dir.root() / "target", runtime / "reopen.sock");
  // The folder's check sees the link first.
  EXPECT_EQ(start_reopen_server(runtime, {}).error(), "child_symlink_refused");
  EXPECT_TRUE(fs::is_symlink(runtime / "reopen.sock"));
  fs::remove(runtime / "reopen.sock");

  auto server = start_reopen_server(runtime, {});
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(fs::exists(runtime / "reopen.sock"));
  server->stop();
  server->wait();
  EXPECT_FALSE(fs::exists(runtime / "reopen.sock"));
}

}  // namespace
}  // namespace kesu::launcher
