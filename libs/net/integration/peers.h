// The real counterparts of the connection layer's integration tests, each a child process on a
// loopback port chosen at run time: tinyproxy (basic authentication u/p), microsocks (u/p),
// socat (an echo target and canned endpoints that record what they got), and the Node service of
// tools/peers (HTTP and WebSocket, plain or over TLS with a test CA from make-test-ca.sh).
// A peer is stopped (SIGTERM, then waited for) when its object goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "base/testing/tree.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scratch_dir.h"

extern char** environ;

namespace kesu::peers {

namespace fs = std::filesystem;

inline std::string source_path(const std::string& relative) {
  return kesu::testing::source_path(relative);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port nobody listens on right now (bound, read and let go).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A temporary folder, removed with everything in it.
struct TempDir {
  kesu::testing::ScratchDir scratch{"kesu-net"};
  const fs::path path = scratch.root();
};

// A child process with its standard output and error in a log file and its standard input a
// pipe (closing it ends the Node service).
class Child {
 public:
  Child(std::vector<std::string> argv, fs::path log) : log_(std::move(log)) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }
  std::string log() const { return read_text(log_); }

  // Waits until the log holds `text`; false after the limit or once the child has exited without
  // writing it. A Node start on a busy machine takes many seconds.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const bool ended = exited();  // before reading: what it wrote before ending is in the log
      if (log().find(text) != std::string::npos) return true;
      if (ended) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Whether the child has ended (left to be reaped by stop()).
  bool exited() const {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  fs::path log_;
};

// Generous: a peer's start on a busy machine takes seconds.
inline bool wait_until_accepting(std::uint16_t port) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A peer listening on a port of its own.
struct Peer {
  std::uint16_t port = 0;
  std::unique_ptr<Child> child;
  std::string log() const { return child->log(); }
};

inline Peer tinyproxy(const TempDir& dir) {
  Peer p{free_port(), nullptr};
  std::string conf = read_text(source_path("tools/peers/tinyproxy.conf"));
  conf.replace(conf.find("@PORT@"), 6, std::to_string(p.port));
  const auto path = dir.path / ("tinyproxy-" + std::to_string(p.port) + ".conf");
  std::ofstream(path) << conf;
  p.child = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", path},
                                    dir.path / ("tinyproxy-" + std::to_string(p.port) + ".log"));
  EXPECT_TRUE(wait_until_accepting(p.port)) << "tinyproxy did not start: " << p.log();
  return p;
}

inline Peer microsocks(const TempDir& dir) {
  Peer p{free_port(), nullptr};
  p.child = std::make_unique<Child>(
      std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p.port), "-u",
                               "u", "-P", "p"},
      dir.path / ("microsocks-" + std::to_string(p.port) + ".log"));
  EXPECT_TRUE(wait_until_accepting(p.port)) << "microsocks did not start";
  return p;
}

// socat serving every connection with a shell script on the connection's standard streams (in a
// file: socat would read quotes, colons and commas of an inline command as its own syntax). The
// probe that waits for the port runs the script too, with nothing to read: a script that records
// what it got appends to its file.
inline Peer socat(const TempDir& dir, const std::string& script) {
  Peer p{free_port(), nullptr};
  const auto name = "socat-" + std::to_string(p.port);
  std::ofstream(dir.path / (name + ".sh")) << script << '\n';
  p.child = std::make_unique<Child>(
      std::vector<std::string>{
          "socat", "TCP-LISTEN:" + std::to_string(p.port) + ",bind=127.0.0.1,reuseaddr,fork",
          "SYSTEM:sh " + (dir.path / (name + ".sh")).string()},
      dir.path / (name + ".log"));
  EXPECT_TRUE(wait_until_accepting(p.port)) << "socat did not start";
  return p;
}

inline Peer echo(const TempDir& dir) {
  return socat(dir, "cat");
}

// A shell command that stores an HTTP request head (up to its blank line) in `record`.
inline std::string record_http_head(const fs::path& record) {
  return "while IFS= read -r l; do printf '%s\\n' \"$l\" >>" + record.string() +
         "; [ \"$l\" = \"$(printf '\\r')\" ] && break; done";
}

// The Node service of tools/peers; tls names the certificate and key of make-test-ca.sh.
inline Peer service(const TempDir& dir, const std::string& tls_name = "", std::uint16_t port = 0,
                    const std::string& host = "127.0.0.1") {
  Peer p{port, nullptr};
  std::vector<std::string> argv{"node",   source_path("tools/peers/service.mjs"),
                                "--host", host,
                                "--port", std::to_string(port)};
  if (!tls_name.empty()) {
    argv.insert(argv.end(), {"--tls", (dir.path / (tls_name + ".pem")).string(),
                             (dir.path / (tls_name + ".key")).string()});
  }
  static int n = 0;
  const auto log = dir.path / ("service-" + std::to_string(++n) + ".log");
  p.child = std::make_unique<Child>(argv, log);
  EXPECT_TRUE(p.child->wait_for_log("listening ")) << p.log();
  std::string text = p.log();
  p.port = static_cast<std::uint16_t>(std::stoi(text.substr(text.find("listening ") + 10)));
  return p;
}

// The test CA and certificates in dir.
inline void make_test_ca(const TempDir& dir) {
  const auto cmd = "sh " + source_path("tools/peers/make-test-ca.sh") + " " + dir.path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace kesu::peers
