// The session client against a real Unix socket served by this test process, with the client in
// a forked child (so the server is its parent, running this very executable): the folder and
// socket checks, the parent check, the frame limits and the fingerprint table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/session/launcher_session.h"

namespace kesu::desktop_shell::session {
namespace {

namespace fs = std::filesystem;

std::string self_path() {
  char resolved[PATH_MAX];
  EXPECT_NE(::realpath("/proc/self/exe", resolved), nullptr);
  return resolved;
}

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
  return out + std::string(body);
}

// A listening socket at dir/run/launcher.sock (folder 0700, socket 0600 unless changed).
class SessionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = scratch_ / "run";
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0700);
    socket_path_ = folder_ / "launcher.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    ::chmod(socket_path_.c_str(), 0600);
    auto fingerprint = executable_fingerprint(self_path());
    ASSERT_TRUE(fingerprint);
    session_ = {.socket_path = socket_path_,
                .nonce = std::make_shared<const base::SecretString>(
                    base::SecretString::from(std::string(32, 'n'))),
                .launcher_path = self_path(),
                .launcher_fingerprint = *fingerprint};
  }
  void TearDown() override { ::close(listener_); }

  // Runs session_request in a child (whose parent we are) while `serve` answers the connection
  // (when `accept` is set); the child's result: the reply's dump or the code.
  std::string request_from_child(const std::function<void(int)>& serve, bool accept = true) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto reply = session_request(session_, {{"operation", "status"}});
      const std::string text = reply ? reply->dump() : "error:" + reply.error();
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    if (accept) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      EXPECT_GE(connection, 0);
      serve(connection);
      ::close(connection);
    }
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
  }

  // Reads the request frame and writes `reply` as the raw bytes that follow.
  static std::function<void(int)> answering(std::string reply) {
    return [reply](int fd) {
      std::uint8_t header[4];
      ASSERT_EQ(::recv(fd, header, 4, MSG_WAITALL), 4);
      const std::uint32_t size = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
      std::string body(size, '\0');
      ASSERT_EQ(::recv(fd, body.data(), size, MSG_WAITALL), static_cast<ssize_t>(size));
      EXPECT_EQ(body, R"({"operation":"status"})");
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    };
  }

  kesu::testing::ScratchDir scratch_{"kesu-session"};
  fs::path folder_;
  fs::path socket_path_;
  int listener_ = -1;
  LauncherSession session_;
};

TEST_F(SessionServer, RepliesWithinTheFrameLimitsAreRead) {
  const std::string big = "\"" + std::string(kMaxReplyBytes - 2, 'x') + "\"";
  struct Case {
    std::string name;
    std::string raw;  // what the server writes after reading the request
    std::string want;
  };
  const Case cases[] = {
      {"an object", frame(R"({"status":"ok"})"), R"({"status":"ok"})"},
      {"the shortest", frame("{}"), "{}"},
      {"the longest", frame(big), big},
      {"one byte", frame("1"), "error:invalid_session_reply"},
      {"one byte too many", frame(big + " "), "error:invalid_session_reply"},
      {"not JSON", frame("{x"), "error:invalid_session_reply"},
      {"no answer", "", "error:session_owner_unavailable"},
      {"a cut reply", frame("{}").substr(0, 5), "error:session_owner_unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_from_child(answering(c.raw)), c.want) << c.name;
  }
}

TEST_F(SessionServer, FolderAndSocketMustBeOursAndPrivate) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;
  };
  const fs::path link = folder_ / "link.sock";
  const Case cases[] = {
      {"folder 0750", [&] { ::chmod(folder_.c_str(), 0750); }, "session_parent_mismatch"},
      {"folder 0701", [&] { ::chmod(folder_.c_str(), 0701); }, "session_parent_mismatch"},
      {"socket 0660", [&] { ::chmod(socket_path_.c_str(), 0660); }, "session_parent_mismatch"},
      {"a link to the socket",
       [&] {
         fs::create_symlink(socket_path_, link);
         session_.socket_path = link;
       },
       "session_parent_mismatch"},
      {"no socket", [&] { session_.socket_path = folder_ / "gone.sock"; },
       "session_owner_unavailable"},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(request_from_child({}, /*accept=*/false), "error:" + c.want) << c.name;
    ::chmod(folder_.c_str(), 0700);
    ::chmod(socket_path_.c_str(), 0600);
    session_.socket_path = socket_path_;
  }
  // The sticky bit is not looked at.
  ::chmod(folder_.c_str(), 01700);
  EXPECT_EQ(request_from_child(answering(frame("{}"))), "{}");
}

TEST_F(SessionServer, OnlyTheParentRunningTheRecordedLauncherIsAccepted) {
  // This process is not its own parent.
  auto own = session_connect(session_);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "session_parent_mismatch");
  // The parent, but another content than recorded.
  session_.launcher_fingerprint[0] ^= 1;
  EXPECT_EQ(request_from_child({}, false), "error:session_parent_mismatch");
  // Or another executable than the launcher beside the shell.
  session_.launcher_fingerprint[0] ^= 1;
  session_.launcher_path = "/bin/sh";
  EXPECT_EQ(request_from_child({}, false), "error:session_parent_mismatch");
}

TEST(ExecutableFingerprint, AFileRewrittenWithTheSameSizeAndTimeIsHashedAgain) {
  kesu::testing::ScratchDir dir{"kesu-fingerprint"};
  const auto path = dir.write("launcher", "aaaa");
  const timespec when[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), when, 0);
  auto first = executable_fingerprint(path);
  ASSERT_TRUE(first);
  // Same size and time stamp, another inode (renamed over it).
  const auto other = dir.write("launcher.new", "bbbb");
  ::utimensat(AT_FDCWD, other.c_str(), when, 0);
  fs::rename(other, path);
  auto second = executable_fingerprint(path);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(executable_fingerprint(dir / "missing"));
  EXPECT_FALSE(executable_fingerprint(dir.root()));  // a folder cannot be read as a file
}

TEST(OperationRequiresConsent, ExactlyEnrollAndAuthorizeDevice) {
  EXPECT_TRUE(operation_requires_consent("enroll"));
  EXPECT_TRUE(operation_requires_consent("authorize_device"));
  EXPECT_FALSE(operation_requires_consent("account_status"));
  EXPECT_FALSE(operation_requires_consent("Enroll"));
}

}  // namespace
}  // namespace kesu::desktop_shell::session
