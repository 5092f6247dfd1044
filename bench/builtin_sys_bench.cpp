// run_command against references doing the same work in the same run:
//   run_command of `true` vs posix_spawnp and waitpid of `true`;
//   run_command of `head -c 104857600 /dev/zero` (its output kept to the 128 KiB cap) vs the same
//   command started with posix_spawnp, its standard output drained by a blocking loop of
//   4,096-byte reads, and waitpid.
// Each run_command call goes through the runtime as the connector host's task would: block_on
// from this thread, the child waited for through its pidfd, the two streams read by tasks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "device-agent/builtin_connectors/system_tools.h"

extern char** environ;

namespace {

using kesu::base::json::FreeValue;
namespace builtin = kesu::device_agent::builtin_connectors;

kesu::base::async::Runtime& runtime() {
  static auto rt = [] {
    auto created = kesu::base::async::Runtime::create({.worker_threads = 2});
    if (!created) std::abort();
    return std::move(*created);
  }();
  return *rt;
}

void run_command(benchmark::State& state, const FreeValue& arguments, std::size_t expected_bytes) {
  auto& rt = runtime();
  for (auto _ : state) {
    auto done = rt.block_on(builtin::run_command(rt, arguments));
    if (!done || !*done || (*done)->is_error()) {
      state.SkipWithError("run_command failed");
      return;
    }
    const auto& stdout_text =
        (*done)->value["structuredContent"]["stdout"].get_ref<const std::string&>();
    if (stdout_text.size() != expected_bytes) {
      state.SkipWithError("unexpected output size");
      return;
    }
    benchmark::DoNotOptimize(stdout_text.data());
  }
}

// posix_spawnp of argv with standard output on a pipe (when drain), drained with 4,096-byte
// reads; then waitpid.
void spawn_and_wait(benchmark::State& state, char* const* argv, bool drain) {
  for (auto _ : state) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (drain) {
      if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    }
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    std::size_t total = 0;
    if (drain) {
      ::close(fds[1]);
      std::array<char, 4096> chunk;
      ssize_t n;
      while ((n = ::read(fds[0], chunk.data(), chunk.size())) > 0)
        total += static_cast<std::size_t>(n);
      ::close(fds[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(total);
  }
}

void BM_run_command_true(benchmark::State& state) {
  run_command(state, FreeValue{{"command", "true"}}, 0);
}

void BM_reference_spawn_true(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  spawn_and_wait(state, argv, false);
}

void BM_run_command_head_100MiB(benchmark::State& state) {
  run_command(state, FreeValue{{"command", "head"}, {"args", {"-c", "104857600", "/dev/zero"}}},
              131072);  // the cap; NUL bytes are one-byte UTF-8 characters
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 104857600);
}

void BM_reference_drain_head_100MiB(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("head"), const_cast<char*>("-c"),
                  const_cast<char*>("104857600"), const_cast<char*>("/dev/zero"), nullptr};
  spawn_and_wait(state, argv, true);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 104857600);
}

BENCHMARK(BM_run_command_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_reference_spawn_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_run_command_head_100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_reference_drain_head_100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
