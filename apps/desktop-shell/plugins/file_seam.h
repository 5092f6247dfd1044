// The few file-system steps whose failure the plugin store reports as its own code (a rename
// that moves a plugin folder, the writing of a file or folder), the clock that names user-made
// plugins, and the deletion of working folders. Tests swap in a fault or a fixed clock for one
// scope; the store's code calls these and nothing else for those steps.
//
//   file_seam::ScopedFault fault([](Step step, const fs::path& path) {
//     return step == Step::rename && path.filename() == "team.tool" ? EBUSY : 0;
//   });
//   EXPECT_EQ(install_plugin_from_folder(dir, picked).error(), "plugin_in_use");
//
// Only one scope at a time, set and cleared on the test's own thread while no store call runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace kesu::desktop_shell::plugins::file_seam {

enum class Step {
  rename,  // `path` is the name being moved away
  write,   // `path` is the file or folder being made or written
};

// The errno to fail the step with, or 0 to let it run.
using Fault = std::function<int(Step, const std::filesystem::path&)>;

class ScopedFault {
 public:
  explicit ScopedFault(Fault fault);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

class ScopedClock {
 public:
  explicit ScopedClock(std::function<std::uint64_t()> now_ms);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// The errno a test's fault gives the step, else 0.
[[nodiscard]] int fault(Step step, const std::filesystem::path& path);

// rename(2) behind the fault: 0 or the errno.
[[nodiscard]] int rename(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, refusing (EEXIST) to replace anything at `to`, even an empty folder.
[[nodiscard]] int rename_no_replace(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t now_ms();

// Deletes the path and everything below it; a symbolic link anywhere, the path itself included,
// is removed as a link and never followed. Failures are ignored: what stays is left.
void remove_tree(const std::filesystem::path& path) noexcept;

}  // namespace kesu::desktop_shell::plugins::file_seam
