// Test support: how often this process's threads of one name woke, read from /proc: each
// voluntary context switch is a wait that ended. A test that a thread sleeps through a quiet
// spell reads it before and after the spell and compares, with room to spare.
//
//   const auto before = kesu::testing::thread_wakes("capture-worker");
//   ...                                            // a second with nothing to do
//   EXPECT_LE(kesu::testing::thread_wakes("capture-worker").wakes - before.wakes, 2u);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kesu::testing {

struct ThreadWakes {
  std::size_t threads = 0;  // how many threads have the name
  std::uint64_t wakes = 0;  // their voluntary context switches, summed
};

inline ThreadWakes thread_wakes(std::string_view name) {
  ThreadWakes sum;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    ++sum.threads;
    std::ifstream status(task.path() / "status");
    constexpr std::string_view kField = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(kField)) sum.wakes += std::stoull(line.substr(kField.size()));
    }
  }
  return sum;
}

}  // namespace kesu::testing
