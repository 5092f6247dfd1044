// Test support of the connector host: a runtime, the agent's standard error captured while a
// test runs, and reading and writing the ends of pipes.
#pragma once

#include "base/testing/tree.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/async/runtime.h"
#include "base/fd.h"
#include "base/json/reader.h"
#include "base/testing/scratch_dir.h"

namespace kesu::device_agent::connectors::test {

// A standard-stream server scripted by its arguments, for the transport, start and manager tests.
inline const std::string kFakeServer =
    kesu::testing::source_path("apps/device-agent/connectors/tests/fake-server.sh");

inline base::json::FreeValue parsed(std::string_view text) {
  return base::json::read_free(text).value();
}

// The runtime of a test, in a process that ignores SIGPIPE as the agent does.
inline std::unique_ptr<base::async::Runtime> make_runtime() {
  std::signal(SIGPIPE, SIG_IGN);
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  EXPECT_TRUE(rt);
  return rt ? std::move(*rt) : nullptr;
}

// Standard error goes to a file until take() (or the end of the object).
class CapturedStderr {
 public:
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    base::UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(file.get(), STDERR_FILENO);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  ~CapturedStderr() { restore(); }

  std::string take() {
    restore();
    return testing::read_bytes(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  testing::ScratchDir dir_{"kesu-stderr"};
  std::filesystem::path path_ = dir_ / "stderr";
  int saved_ = -1;
};

// Reads everything until the end of the stream.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kesu::device_agent::connectors::test

namespace kesu::device_agent::connectors::test {

// Whether the process runs (a zombie does not: a container's first process may never reap).
inline bool is_live(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// Waits until the process no longer runs; false after the limit.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (is_live(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kesu::device_agent::connectors::test
