// Atomic file replacement: the one writer every program uses to publish a whole file under its
// name, so that a reader sees the old content or the new one, and a crash at any point (kill -9
// included) leaves the old file or the new one and nothing else.
//
// The content goes into an unnamed file made with O_TMPFILE in the target's folder; only once it
// is written in full and flushed is it linked in under a temporary name ("." + name + "." + 32
// random hexadecimal digits + ".tmp") and at once renamed over the target. A writer killed
// between those two system calls leaves its copy under the temporary name: the next writer of
// the same file removes it. Where the file system refuses O_TMPFILE, a named temporary file is
// created exclusively (never through a link) and removed again on every failure.
//
// Checks of the target (links, owner, writability) stay with each caller: they differ between
// files, and each caller makes them against the same folder descriptor.
//
//   kesu::base::UniqueFd dir(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
//   auto done = kesu::base::atomic_file::replace(dir.get(), "device.json", text, 0600);
//
//   // Streamed content (a file built piece by piece):
//   auto pending = kesu::base::atomic_file::PendingFile::create(dir.get(), "big.bin", 0644);
//   if (!pending) return fail(pending.error());
//   pending->write(chunk); ...
//   if (auto c = pending->commit(); !c) return fail(c.error());   // dropped unpublished otherwise
//
// Errors are reason codes ending in ":" followed by the system's description and " (os error N)":
//   "temp_create_failed:", "temp_write_failed:", "atomic_rename_failed:",
//   "directory_sync_failed:" + system error; "invalid_mode"; "entropy_unavailable".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace kesu::base::atomic_file {

// A temporary file of this name pattern (a writer killed between naming its file and renaming
// it) is removed by the next writer of the same file once its last change is this old.
inline constexpr int kLeftoverAgeSeconds = 2;

// Whether the permission bits are exactly the given ones (state files) or, as for any file a
// program creates, the given ones less the process's umask (files made for the user).
enum class Permissions { exact, less_umask };

// Whether commit flushes the new file and the folder's entry to disk (state files: yes; scratch
// copies that a crash may lose: no).
enum class Durability { flushed, unflushed };

class PendingFile {
 public:
  // An unpublished file that will be named `name` in the folder open at `dir_fd` (which must stay
  // open until commit, and be opened for reading: commit flushes it), with the permission bits
  // `mode`, exactly (the umask does not apply) unless told otherwise.
  [[nodiscard]] static std::expected<PendingFile, std::string> create(
      int dir_fd, std::string_view name, mode_t mode,
      Permissions permissions = Permissions::exact);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Not committed: the content is dropped (an unnamed file simply vanishes).
  ~PendingFile();

  // The descriptor to write to (for copies with copy_file_range and the like).
  [[nodiscard]] int fd() const noexcept { return file_.get(); }
  [[nodiscard]] std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);

  // Publishes the content under the name, replacing what is there, by one rename.
  [[nodiscard]] std::expected<void, std::string> commit(
      Durability durability = Durability::flushed);

 private:
  PendingFile(int dir_fd, std::string name, UniqueFd file, std::string temp_name) noexcept;
  void discard() noexcept;

  int dir_fd_ = -1;
  std::string name_;
  UniqueFd file_;
  // Empty while the file is unnamed (O_TMPFILE); else the named temporary file's name.
  std::string temp_name_;
  bool done_ = false;
};

// Writes the whole of `bytes` as `name` in the folder open at `dir_fd`, flushed, by one rename.
[[nodiscard]] std::expected<void, std::string> replace(
    int dir_fd, std::string_view name, std::span<const std::uint8_t> bytes, mode_t mode,
    Permissions permissions = Permissions::exact);
[[nodiscard]] std::expected<void, std::string> replace(
    int dir_fd, std::string_view name, std::string_view bytes, mode_t mode,
    Permissions permissions = Permissions::exact);

}  // namespace kesu::base::atomic_file
