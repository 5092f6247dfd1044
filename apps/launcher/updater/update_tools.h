// The system tools the updater runs, and how it runs them. Where the macOS client calls its
// platform's tools, Linux has these with the same meaning:
//   unpack    `bsdtar -x -f ARCHIVE -C DEST` for `ditto -x -k ARCHIVE DEST` (it refuses absolute
//             names, ".." and writing through links)
//   copy      `cp -a -T SOURCE DEST` for `ditto SOURCE DEST` (the copy of a folder under a new
//             name, links kept as links)
//   codesign  the code-signature tool; there is none on Linux, so its path stays the macOS one
//             and a policy that requires signing fails; tests point it at a script
//
//   auto run = run_tool(tools.codesign, {"-dvv", bundle.native()}, ToolOutput::keep_errors);
//   if (!run || run->exit_status != 0) return fail("update_codesign_verify_failed");
//   for (auto line : lines_of(run->errors)) ...
//
// A tool runs with the environment PATH=/usr/bin:/bin and LC_ALL=C.UTF-8 only, its standard
// input and output the null device, its standard error the null device or a pipe that is read to
// its end, every other descriptor closed and every signal at its default action; the caller
// waits for it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace kesu::launcher {

struct UpdateTools {
  std::filesystem::path unpack = "/usr/bin/bsdtar";
  std::filesystem::path copy = "/bin/cp";
  std::filesystem::path codesign = "/usr/bin/codesign";
};

enum class ToolOutput { discard, keep_errors };

struct ToolRun {
  int exit_status = -1;  // the exit code; -1 when a signal ended the tool
  std::string errors;    // its standard error, up to kToolErrorLimit bytes, when kept
};

inline constexpr std::size_t kToolErrorLimit = 1 << 20;

// The run, or the errno of a start that failed (a path or an argument with a NUL byte: EINVAL).
[[nodiscard]] std::expected<ToolRun, int> run_tool(const std::filesystem::path& program,
                                                   std::initializer_list<std::string> args,
                                                   ToolOutput output = ToolOutput::discard);

}  // namespace kesu::launcher
