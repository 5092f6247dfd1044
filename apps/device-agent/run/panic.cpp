#include "device-agent/run/panic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/fd.h"

namespace kesu::device_agent {
namespace {

constexpr std::size_t kMaxFileNameChars = 96;

__extension__ typedef unsigned __int128 U128;

// The folder of the installed hook; set once, never freed (the hook may run on any thread while
// the process ends).
std::atomic<const std::filesystem::path*> hook_folder{nullptr};

// Where the current thread's panic happened, for the terminate handler; none for a terminate
// that no panic() asked for.
struct Where {
  const char* file;
  std::uint32_t line;
};
thread_local std::optional<Where> panicking_at;

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The decimal text of an unsigned 128-bit number.
std::string decimal(U128 n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

U128 nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<U128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// 1: a regular file, 0: nothing there, -1: something else or the look-up failed.
int entry_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? 1 : -1;
  return errno == ENOENT ? 0 : -1;
}

[[noreturn]] void on_terminate() {
  const std::filesystem::path* folder = hook_folder.load();
  if (folder) {
    const auto where = panicking_at.value_or(Where{"unknown", 0});
    write_last_panic(*folder, where.file, where.line);
  }
  std::abort();
}

}  // namespace

std::string panic_location(std::string_view source_path, std::uint32_t line) {
  const auto slash = source_path.find_last_of("/\\");
  if (slash != std::string_view::npos) source_path.remove_prefix(slash + 1);
  std::string name;
  for (char c : source_path) {
    if (name.size() == kMaxFileNameChars) break;
    if (allowed(c)) name.push_back(c);
  }
  if (name.empty()) name = "unknown";
  return name + ":" + std::to_string(line);
}

std::string panic_record(std::string_view location, std::uint32_t pid) {
  // The location holds only characters that need no escaping.
  std::string text = R"({"schema":"vaxo.panic.v1","code":")";
  text += kPanicCode;
  text += R"(","category":"panic_abort","location":")";
  text += location;
  text += R"(","pid":)";
  text += std::to_string(pid);
  text += "}";
  return text;
}

void write_last_panic(const std::filesystem::path& folder, std::string_view source_path,
                      std::uint32_t line) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const auto target = folder / kPanicFileName;
  if (entry_state(target) < 0) return;
  const auto temporary =
      folder / (".last-panic-" + std::to_string(pid) + "-" + decimal(nanos_since_epoch()) + ".tmp");
  base::UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.ok()) return;
  bool ok =
      base::write_all(file.get(), panic_record(panic_location(source_path, line), pid)).has_value();
  while (ok && ::fsync(file.get()) != 0) {
    if (errno != EINTR) ok = false;
  }
  if (file.close() != 0) ok = false;
  if (!ok || entry_state(target) < 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
    ::unlink(temporary.c_str());
}

void install_panic_hook(std::filesystem::path folder) {
  auto* kept = new std::filesystem::path(std::move(folder));
  const std::filesystem::path* expected = nullptr;
  if (!hook_folder.compare_exchange_strong(expected, kept)) {
    delete kept;
    return;
  }
  std::set_terminate(on_terminate);
}

void panic(std::source_location where) {
  if (hook_folder.load() == nullptr) {
    std::fprintf(stderr, "device-agent panicked at %s\n",
                 panic_location(where.file_name(), where.line()).c_str());
    std::abort();
  }
  panicking_at = Where{where.file_name(), where.line()};
  std::terminate();
}

}  // namespace kesu::device_agent
