// The panic report of the launcher's children (the device agent and the desktop shell): when an
// internal fault ends the process (a failed invariant, an exception that reaches the top of a
// thread, std::terminate), the hook installed for the device's profile folder leaves
// "last-panic.json" there for the launcher, then aborts. The record says only that a fault
// happened, where in the source and in which process:
//
//   {"schema":"vaxo.panic.v1","code":"rust_panic","category":"panic_abort",
//    "location":"run_agent.cpp:120","pid":4242}
//
//   install_panic_hook(profile_dir);          // at most once per process
//   if (epoch % 2 != 0) panic();              // a broken invariant: record, then abort
//
// Without a hook a panic prints "PROGRAM panicked at FILE:LINE" on standard error (PROGRAM the
// executable's name) and a terminate keeps the runtime library's own message; with it, nothing
// is printed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace kesu::device_link {

inline constexpr std::string_view kPanicFileName = "last-panic.json";
// The one code the launcher takes as a crash of its child (its lifetime log reads no other).
inline constexpr std::string_view kPanicCode = "rust_panic";

// "name:line": the last component of the source path (after "/" or "\"), reduced to ASCII
// letters, digits, "-", "." and "_", at most 96 of them; "unknown" when nothing remains.
[[nodiscard]] std::string panic_location(std::string_view source_path, std::uint32_t line);

// The record's text for a location and process id (one line, no final line feed).
[[nodiscard]] std::string panic_record(std::string_view location, std::uint32_t pid);

// Replaces "last-panic.json" (0666 less the umask) in the folder through the atomic writer
// (base/atomic_file.h), flushed to disk; does nothing when the folder is not a directory (a link
// to one included) or the file's place holds anything but a regular file. Every failure is
// silent, and a crash while it writes leaves no temporary file.
void write_last_panic(const std::filesystem::path& folder, std::string_view source_path,
                      std::uint32_t line);

// Makes every later panic and terminate write its record into `folder` and abort, printing
// nothing. Only the first call counts.
void install_panic_hook(std::filesystem::path folder);

// A broken invariant: ends the process through the hook (or with the message above).
[[noreturn]] void panic(std::source_location where = std::source_location::current());

}  // namespace kesu::device_link
