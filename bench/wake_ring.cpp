// What one hand-over between threads costs on this machine, without WebKit, for
// `scripts/bench shell`: a token goes around a ring of processes, each pinned to the processor
// it is given, through pipes; each passes it on at once. A bridge round trip is six such
// hand-overs (each side's main thread and IPC thread, twice), so the ring shows the floor the
// machine puts under it: across processors, every hand-over waits for the next processor to
// wake (on a virtual machine, for its halted vCPU to be resumed); on one processor, it is a
// context switch.
//
//   wake_ring ROUNDS CPU[,CPU...]
//
// Prints the median and the minimum round, and the median per hand-over, in microseconds:
//   {"hops":6,"round_us":288.0,"min_us":195.6,"hop_us":48.0}
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("wake_ring: sched_setaffinity");
    std::_Exit(1);
  }
}

bool pass(int from, int to, char& token) {
  ssize_t n;
  do {
    n = ::read(from, &token, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return false;
  return ::write(to, &token, 1) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wake_ring ROUNDS CPU[,CPU...]\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<int> cpus;
  std::string list = argv[2];
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    cpus.push_back(std::atoi(list.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  if (rounds < 1 || cpus.size() < 2) {
    std::fprintf(stderr, "wake_ring: at least one round and two places\n");
    return 2;
  }
  const std::size_t k = cpus.size();
  // pipes[i]: into member i.
  std::vector<std::array<int, 2>> pipes(k);
  for (auto& p : pipes) {
    if (::pipe(p.data()) != 0) {
      std::perror("wake_ring: pipe");
      return 1;
    }
  }
  for (std::size_t i = 1; i < k; ++i) {
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("wake_ring: fork");
      return 1;
    }
    if (child == 0) {
      pin(cpus[i]);
      char token = 0;
      while (pass(pipes[i][0], pipes[(i + 1) % k][1], token) && token != 'q') {
      }
      std::_Exit(0);
    }
  }
  pin(cpus[0]);
  using clock = std::chrono::steady_clock;
  constexpr int kWarmUp = 100;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  char token = 'x';
  for (int r = 0; r < rounds + kWarmUp; ++r) {
    const auto start = clock::now();
    if (::write(pipes[1][1], &token, 1) != 1 || ::read(pipes[0][0], &token, 1) != 1) {
      std::perror("wake_ring: the ring broke");
      return 1;
    }
    if (r >= kWarmUp) {
      times.push_back(std::chrono::duration<double, std::micro>(clock::now() - start).count());
    }
  }
  token = 'q';
  if (::write(pipes[1][1], &token, 1) == 1) (void)::read(pipes[0][0], &token, 1);
  while (::wait(nullptr) > 0) {
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("{\"hops\":%zu,\"round_us\":%.1f,\"min_us\":%.1f,\"hop_us\":%.1f}\n", k, median,
              times.front(), median / static_cast<double>(k));
  return 0;
}
