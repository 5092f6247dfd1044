// The filesystem tools against references doing the same work in the same run:
//   search_files with a content query over a 4,000-entry tree of small text files (and one
//   node_modules folder both skip) vs `grep -rIni --exclude-dir=node_modules --exclude-dir=target
//   --exclude-dir=.git needle ROOT` run as a child process with LC_ALL=C (the same ASCII case
//   folding as the tool);
//   read_file of a 2 MiB text file from line 1000 for 2000 lines vs a plain loop (read the file,
//   decode_utf8_lossy, split at line feeds, join the slice).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/text.h"
#include "device-agent/builtin_connectors/filesystem.h"

namespace {

namespace fs = std::filesystem;
using kesu::base::json::FreeValue;
using kesu::device_agent::builtin_connectors::filesystem_tools;

// A folder made once per run and removed when the program ends.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kesu-fs-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    build_tree();
    build_big_file();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  [[nodiscard]] std::string tree() const { return (root_ / "tree").native(); }
  [[nodiscard]] std::string big_file() const { return (root_ / "big.txt").native(); }
  // Where grep writes its matching lines, outside the tree.
  [[nodiscard]] std::string grep_output() const { return (root_ / "grep.out").native(); }

 private:
  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Sixteen lines of about 64 characters; every 100th file holds the query once.
  static std::string small_text(unsigned n) {
    static const char* const words[] = {"alpha", "beta", "gamma",  "delta", "haystack", "river",
                                        "stone", "Lamp", "window", "cloud", "Paper",    "ledger"};
    std::string text;
    unsigned state = n * 2654435761u + 1;
    for (int line = 0; line < 16; ++line) {
      const std::size_t start = text.size();
      while (text.size() - start < 64) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 12];
        text += ' ';
      }
      if (line == 7 && n % 100 == 0) text += "a NeedLe in it";
      text += '\n';
    }
    return text;
  }

  // root: 9 folders, 30 files and node_modules; each folder: 9 subfolders and 35 files; each
  // subfolder: 44 files. 40 + 9 * 44 + 81 * 44 = 4,000 entries; node_modules holds 1,000 more.
  void build_tree() {
    const fs::path tree = root_ / "tree";
    unsigned n = 0;
    for (int d = 0; d < 9; ++d) {
      const fs::path folder = tree / ("d" + std::to_string(d));
      for (int s = 0; s < 9; ++s) {
        const fs::path sub = folder / ("s" + std::to_string(s));
        fs::create_directories(sub);
        for (int f = 0; f < 44; ++f)
          write(sub / ("f" + std::to_string(f) + ".txt"), small_text(n++));
      }
      for (int f = 0; f < 35; ++f)
        write(folder / ("g" + std::to_string(f) + ".txt"), small_text(n++));
    }
    for (int f = 0; f < 30; ++f) write(tree / ("r" + std::to_string(f) + ".txt"), small_text(n++));
    fs::create_directories(tree / "node_modules");
    for (int f = 0; f < 1000; ++f)
      write(tree / "node_modules" / ("m" + std::to_string(f)), small_text(0));
  }

  // 2 MiB of lines of about 80 bytes, some with two-byte characters.
  void build_big_file() {
    std::string text;
    for (unsigned line = 0; text.size() < 2 * 1024 * 1024; ++line) {
      std::string l =
          "line " + std::to_string(line) + (line % 7 == 0 ? " caf\xC3\xA9 " : " cafe  ");
      while (l.size() < 79) l += "lorem ipsum ";
      l.resize(79);
      text += l;
      text += '\n';
    }
    text.resize(2 * 1024 * 1024);
    write(root_ / "big.txt", text);
  }

  fs::path root_;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_SearchFiles_Ours(benchmark::State& state) {
  FreeValue args = {{"path", fixture().tree()}, {"content_query", "needle"}, {"max_results", 200}};
  FreeValue structured;
  for (auto _ : state) {
    auto result = filesystem_tools("search_files", args);
    benchmark::DoNotOptimize(result);
    structured = std::move(result->value["structuredContent"]);
  }
  state.counters["matches"] = static_cast<double>(structured["matches"].size());
  state.counters["visited"] = structured["visited"].get<double>();
}

void BM_SearchFiles_Grep(benchmark::State& state) {
  const std::string root = fixture().tree();
  const char* argv[] = {"grep",
                        "-rIni",
                        "--exclude-dir=node_modules",
                        "--exclude-dir=target",
                        "--exclude-dir=.git",
                        "needle",
                        root.c_str(),
                        nullptr};
  const std::string path =
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const char* envp[] = {path.c_str(), "LC_ALL=C", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = fixture().grep_output();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "grep", &actions, nullptr, const_cast<char* const*>(argv),
                     const_cast<char* const*>(envp)) != 0) {
      state.SkipWithError("cannot start grep");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("grep found nothing or failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream lines(output);
  double matches = 0;
  for (std::string line; std::getline(lines, line);) ++matches;
  state.counters["matches"] = matches;
}

void BM_ReadFile_Ours(benchmark::State& state) {
  FreeValue args = {{"path", fixture().big_file()}, {"start_line", 1000}, {"max_lines", 2000}};
  for (auto _ : state) {
    auto result = filesystem_tools("read_file", args);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 1024 * 1024);
}

std::string plain_read_slice(const std::string& path, std::size_t start_line,
                             std::size_t max_lines) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  const std::string text = kesu::base::text::decode_utf8_lossy(bytes);
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  std::string out;
  for (std::size_t i = start_line - 1; i < lines.size() && i < start_line - 1 + max_lines; ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

void BM_ReadFile_PlainLoop(benchmark::State& state) {
  const std::string path = fixture().big_file();
  for (auto _ : state) {
    auto out = plain_read_slice(path, 1000, 2000);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 1024 * 1024);
}

}  // namespace

BENCHMARK(BM_SearchFiles_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFiles_Grep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFile_PlainLoop)->Unit(benchmark::kMicrosecond);
