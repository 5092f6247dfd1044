#include "device-link/panic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/atomic_file.h"
#include "base/fd.h"

namespace kesu::device_link {
namespace {

constexpr std::size_t kMaxFileNameChars = 96;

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

// 1: a regular file, 0: nothing there, -1: something else or the look-up failed.
int entry_state(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISREG(st.st_mode) ? 1 : -1;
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
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return;
  const std::string name(kPanicFileName);
  if (entry_state(dir.get(), name) < 0) return;
  // Unnamed until it replaces the record (atomic_file.h): a crash of this writer leaves nothing.
  auto pending = base::atomic_file::PendingFile::create(dir.get(), name, 0666,
                                                        base::atomic_file::Permissions::less_umask);
  if (!pending || !pending->write(panic_record(panic_location(source_path, line), pid))) return;
  if (entry_state(dir.get(), name) < 0) return;  // dropped unpublished
  (void)pending->commit();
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
    std::fprintf(stderr, "%s panicked at %s\n", program_invocation_short_name,
                 panic_location(where.file_name(), where.line()).c_str());
    std::abort();
  }
  panicking_at = Where{where.file_name(), where.line()};
  std::terminate();
}

}  // namespace kesu::device_link
