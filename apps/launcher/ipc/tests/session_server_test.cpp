// The session server with this test program as the shell: the peer checks, the length prefix,
// the dispatch of a checked request, the subscription and the stop.
#include "launcher/ipc/session_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "launcher/files/tests/scratch_dir.h"
#include "launcher/ipc/peer_identity.h"

namespace kesu::launcher {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::UniqueFd connect_to(const fs::path& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
  return out + std::string(body);
}

// Everything the server sends until it closes (or the 5-second limit).
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
  return out;
}

std::string read_frame(int fd) {
  unsigned char prefix[4];
  if (::recv(fd, prefix, 4, MSG_WAITALL) != 4) return "(closed)";
  const std::uint32_t n = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | prefix[3] << 24;
  std::string body(n, '\0');
  if (::recv(fd, body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return "(short)";
  return body;
}

class SessionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    subscribers_ = std::make_shared<SessionSubscribers>();
    auto server = start_session_server(
        dir_ / "run", *own_executable_path(),
        [this](const SessionRequest& request) {
          ++dispatched_;
          Document reply = Document::object();
          reply["status"] = "ready";
          reply["operation"] = request.operation;
          return reply;
        },
        subscribers_);
    ASSERT_TRUE(server) << server.error();
    server_ = *server;
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::string request(std::string_view operation) const {
    return std::string(R"({"consent":false,"generation":0,"nonce":")") +
           std::string(server_->nonce()) + R"(","operation":")" + std::string(operation) + "\"}";
  }

  ScratchDir dir_;
  std::shared_ptr<SessionSubscribers> subscribers_;
  std::shared_ptr<SessionServer> server_;
  std::atomic<int> dispatched_{0};
};

TEST_F(SessionServerTest, SocketAndNonce) {
  const std::string name = server_->socket_path().filename().native();
  EXPECT_TRUE(name.starts_with("VaxoSession-") && name.ends_with(".sock") && name.size() == 49)
      << name;
  struct stat info {};
  ASSERT_EQ(::stat(server_->socket_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(server_->nonce().size(), 44U);
}

TEST_F(SessionServerTest, RefusesAPeerThatIsNotTheExpectedShell) {
  auto fd = connect_to(server_->socket_path());
  ASSERT_TRUE(base::write_all(fd.get(), frame(request("session"))));
  EXPECT_EQ(read_all(fd.get()), frame(R"({"status":"refused"})"));
  server_->set_expected_shell_pid(::getpid() + 1);
  fd = connect_to(server_->socket_path());
  EXPECT_EQ(read_all(fd.get()), frame(R"({"status":"refused"})"));
  EXPECT_EQ(dispatched_.load(), 0);
}

TEST_F(SessionServerTest, Requests) {
  server_->set_expected_shell_pid(::getpid());
  struct Case {
    const char* name;
    std::string sent;
    std::string expected;
  };
  const Case cases[] = {
      {"checked request", frame(request("device_status")),
       frame(R"({"operation":"device_status","status":"ready"})")},
      {"wrong nonce", frame(R"({"consent":false,"generation":0,"nonce":"x","operation":"renew"})"),
       frame(R"({"status":"refused"})")},
      {"length 2049", std::string("\x01\x08\x00\x00", 4) + std::string(2049, ' '), ""},
      {"length 0", std::string(4, '\0'), ""},
      {"length 2048 is read", std::string("\x00\x08\x00\x00", 4) + std::string(2048, ' '),
       frame(R"({"status":"refused"})")},
      {"early end", std::string("\x10\x00\x00\x00", 4) + "{}", ""},
  };
  for (const auto& c : cases) {
    auto fd = connect_to(server_->socket_path());
    ASSERT_TRUE(base::write_all(fd.get(), c.sent));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(read_all(fd.get()), c.expected) << c.name;
  }
  EXPECT_EQ(dispatched_.load(), 1);
}

TEST_F(SessionServerTest, SubscribersReceiveEvents) {
  server_->set_expected_shell_pid(::getpid());
  auto fd = connect_to(server_->socket_path());
  ASSERT_TRUE(base::write_all(fd.get(), frame(request("subscribe_events"))));
  EXPECT_EQ(read_frame(fd.get()), R"({"status":"ready"})");
  for (int i = 0; i < 100 && subscribers_->size() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(broadcast_session_event(*subscribers_, "device_status"));
  EXPECT_EQ(read_frame(fd.get()), R"({"event":"device_status"})");
  fd.close();
  EXPECT_FALSE(broadcast_session_event(*subscribers_, "graceful_quit"));
  EXPECT_EQ(subscribers_->size(), 0U);
  EXPECT_EQ(dispatched_.load(), 0);
}

TEST_F(SessionServerTest, StopRemovesTheSocket) {
  const fs::path path = server_->socket_path();
  server_->stop();
  EXPECT_FALSE(fs::exists(path));
  server_->stop();
}

TEST(SessionServer, SocketPathLength) {
  ScratchDir dir;
  // "/VaxoSession-" + 32 digits + ".sock" is 50 bytes.
  const std::size_t room = 100 - 50 - dir.root().native().size() - 1;
  const fs::path fits = dir / std::string(room, 'a');
  auto server = start_session_server(fits, *own_executable_path(), {}, nullptr);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ((*server)->socket_path().native().size(), 100U);
  (*server)->stop();
  const fs::path too_long = dir / std::string(room + 1, 'b');
  EXPECT_EQ(start_session_server(too_long, *own_executable_path(), {}, nullptr).error(),
            "session_socket_path_too_long");
}

}  // namespace
}  // namespace kesu::launcher
