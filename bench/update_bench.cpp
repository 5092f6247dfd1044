// The update package's path against references doing the same work in the same run:
//   download_update_package of a package from the local origin (the Node control-plane peer over
//   HTTPS with the development test CA, on loopback) vs `curl -s --http1.1 -o FILE URL` of the
//   same URL, and vs curl followed by `sync FILE` (the download flushes its file to the disk, as
//   an update must); packages of 64 and 512 MiB written to the disk or to memory (tmpfs, where
//   the flush costs nothing and the network path alone is compared), with the CPU time and
//   the peak memory of each (ours: the growth of this process's peak resident size over its
//   last run, and the whole peak of `devlink update-download` run like curl; curl: its whole
//   peak);
//   sha256_file_hex of the 512 MiB package vs `sha256sum FILE`, the file in the page cache.
// The load average at the start is printed with the context.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/control/shared_client.h"
#include "launcher/updater/update_package.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1 << 20;

std::string anchors(std::string_view name) {
  return std::string(KESU_ANCHORS_DIR) + "/" + std::string(name);
}

// Runs a program to its end; gives its exit status, peak resident size in KiB and CPU time.
struct Run {
  int status = -1;
  long peak_kib = 0;
  double cpu_seconds = 0;
};
Run run(const std::vector<std::string>& args, char* const* env = environ) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  Run out;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env) == 0) {
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
      out.status = WEXITSTATUS(status);
    }
    out.peak_kib = usage.ru_maxrss;
    out.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  posix_spawn_file_actions_destroy(&actions);
  return out;
}

long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

// The packages and the origin, made once per run and removed when the program ends.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kesu-update-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    std::string memory = "/dev/shm/kesu-update-bench-XXXXXX";
    if (::mkdtemp(memory.data()) != nullptr) memory_ = memory;
    for (const std::uint64_t mib : {64, 512}) write_package(mib);
    std::ofstream(root_ / "scenario.json")
        << R"({"files":{"/p/64.zip":"64.zip","/p/512.zip":"512.zip"}})";
    start_origin();
    ::setenv("SSL_CERT_FILE", anchors("ca.pem").c_str(), 1);
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
      ::unsetenv(name);
    }
    kesu::launcher::reset_shared_http_client();
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) {
      benchmark::AddCustomContext(
          "load_average",
          std::to_string(load[0]) + " " + std::to_string(load[1]) + " " + std::to_string(load[2]));
    }
  }
  ~Fixture() {
    if (origin_ > 0) {
      ::kill(origin_, SIGTERM);
      ::waitpid(origin_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (!memory_.empty()) fs::remove_all(memory_, ec);
  }
  [[nodiscard]] bool ready() const { return port_ != 0; }
  [[nodiscard]] std::string url(std::uint64_t mib) const {
    return "https://localhost:" + std::to_string(port_) + "/p/" + std::to_string(mib) + ".zip";
  }
  [[nodiscard]] fs::path package(std::uint64_t mib) const {
    return root_ / (std::to_string(mib) + ".zip");
  }
  // Where a download writes: the disk (where the packages are) or memory (tmpfs, where a flush
  // costs nothing); none when there is no tmpfs.
  [[nodiscard]] std::optional<fs::path> output(std::string_view name, bool in_memory) const {
    if (!in_memory) return root_ / name;
    if (memory_.empty()) return std::nullopt;
    return memory_ / name;
  }

 private:
  // Bytes that do not compress, written a mebibyte at a time.
  void write_package(std::uint64_t mib) const {
    std::ofstream out(package(mib), std::ios::binary);
    std::vector<std::uint64_t> block(kMiB / 8);
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (mib + 1);
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (auto& word : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        word = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), kMiB);
    }
  }
  void start_origin() {
    const std::string log = (root_ / "origin.out").native();
    const std::vector<std::string> args = {
        "/usr/bin/node",
        std::string(KESU_SOURCE_DIR) + "/tools/peers/control-plane/server.mjs",
        "--port",
        "0",
        "--scenario",
        (root_ / "scenario.json").native(),
        "--log",
        (root_ / "requests.jsonl").native(),
        "--tls",
        anchors("localhost.pem"),
        anchors("localhost.key")};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/zero", O_RDONLY, 0);
    if (posix_spawn(&origin_, argv[0], &actions, nullptr, argv.data(), environ) != 0) origin_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && port_ == 0 && origin_ > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(log);
      std::string line;
      if (std::getline(in, line) && !line.empty()) port_ = std::atoi(line.c_str());
    }
  }

  fs::path root_;
  fs::path memory_;
  pid_t origin_ = -1;
  int port_ = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Download(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready()) return state.SkipWithError("the origin did not start");
  const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
  const auto where = f.output("update.partial.zip", state.range(1) != 0);
  if (!where) return state.SkipWithError("no tmpfs at /dev/shm");
  const fs::path partial = *where;
  const std::atomic<bool> cancel{false};
  long added_kib = 0;
  for (auto _ : state) {
    fs::remove(partial);
    // The peak resident size is reset, so the run's own peak shows.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    const auto length =
        kesu::launcher::download_update_package(f.url(mib), mib * kMiB, partial, cancel);
    if (!length || *length != mib * kMiB) return state.SkipWithError("the download failed");
    added_kib = status_kib("VmHWM:") - before;  // the last run: the client is built by then
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
  state.counters["peak_added_KiB"] = static_cast<double>(added_kib);
  fs::remove(partial);
}
// Arguments: the package in MiB, and whether the file lies in memory (1) or on the disk (0).
BENCHMARK(BM_Download)
    ->ArgsProduct({{64, 512}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void curl_download(benchmark::State& state, bool flush) {
  Fixture& f = fixture();
  if (!f.ready()) return state.SkipWithError("the origin did not start");
  const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
  const auto where = f.output("curl.zip", state.range(1) != 0);
  if (!where) return state.SkipWithError("no tmpfs at /dev/shm");
  const std::string out = where->native();
  long peak_kib = 0;
  double cpu = 0;
  for (auto _ : state) {
    fs::remove(out);
    const Run r = run(
        {"/usr/bin/curl", "-s", "--http1.1", "--cacert", anchors("ca.pem"), "-o", out, f.url(mib)});
    if (r.status != 0) return state.SkipWithError("curl failed");
    if (flush && run({"/usr/bin/sync", out}).status != 0) return state.SkipWithError("sync failed");
    peak_kib = std::max(peak_kib, r.peak_kib);
    cpu += r.cpu_seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
  state.counters["curl_peak_KiB"] = static_cast<double>(peak_kib);
  state.counters["curl_cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  fs::remove(out);
}
void BM_CurlDownload(benchmark::State& state) {
  curl_download(state, false);
}
void BM_CurlDownloadAndSync(benchmark::State& state) {
  curl_download(state, true);
}
BENCHMARK(BM_CurlDownload)
    ->ArgsProduct({{64, 512}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_CurlDownloadAndSync)
    ->ArgsProduct({{64, 512}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same download by `devlink update-download` in a process of its own, like curl: its whole
// peak memory, which must not grow with the package.
void BM_DevlinkDownload(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready()) return state.SkipWithError("the origin did not start");
  const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
  const auto where = f.output("devlink.zip", state.range(1) != 0);
  if (!where) return state.SkipWithError("no tmpfs at /dev/shm");
  const std::string devlink = (fs::read_symlink("/proc/self/exe").parent_path() / "devlink");
  long peak_kib = 0;
  double cpu = 0;
  for (auto _ : state) {
    fs::remove(*where);
    const Run r =
        run({devlink, "update-download", f.url(mib), std::to_string(mib * kMiB), where->native()});
    if (r.status != 0) return state.SkipWithError("devlink update-download failed");
    peak_kib = std::max(peak_kib, r.peak_kib);
    cpu += r.cpu_seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
  state.counters["devlink_peak_KiB"] = static_cast<double>(peak_kib);
  state.counters["devlink_cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  fs::remove(*where);
}
BENCHMARK(BM_DevlinkDownload)
    ->ArgsProduct({{64, 512}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_Sha256File(benchmark::State& state) {
  const fs::path package = fixture().package(512);
  for (auto _ : state) {
    auto digest = kesu::launcher::sha256_file_hex(package);
    if (!digest) return state.SkipWithError("the digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 512 * kMiB));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sum(benchmark::State& state) {
  const std::string package = fixture().package(512).native();
  for (auto _ : state) {
    if (run({"/usr/bin/sha256sum", package}).status != 0) {
      return state.SkipWithError("sha256sum failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 512 * kMiB));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
