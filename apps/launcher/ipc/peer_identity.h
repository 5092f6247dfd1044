// Who is at the other end of a local socket, and what an executable is: the launcher's two
// local sockets admit a peer by its user, the executable its process runs and that file's
// content digest. Also the wake pipe that lets a polling accept loop be woken for shutdown.
//
//   auto cred = peer_credentials(connection);          // SO_PEERCRED: user and process id
//   auto exe = peer_executable_path(cred->pid);        // canonical, or none
//   auto identity = executable_identity(*exe);         // {path, sha256} or "read_binary:..."
//   if (!same_path(*exe, expected)) close(connection);
//
// executable_identity keeps one cache per process: a file whose canonical path, device, inode,
// size, modification time and change time are unchanged is not read again. The change time is
// part of the key because a file rewritten in place can be given its old size and modification
// time back, but not its old change time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace kesu::launcher {

struct PeerCredentials {
  uid_t uid = 0;
  pid_t pid = 0;  // 0 when the system does not know it
};

// The credentials of the process that connected (or listens at) a Unix stream socket, as the
// system recorded them at connect time; none on failure.
[[nodiscard]] std::optional<PeerCredentials> peer_credentials(int socket);

// The executable of a running process (/proc/PID/exe), canonical; none when the process is gone,
// the path is empty, longer than 4096 bytes or not UTF-8, or the file it names is no longer the
// one the process runs (deleted or replaced).
[[nodiscard]] std::optional<std::filesystem::path> peer_executable_path(pid_t pid);

// The calling process's own executable, canonical; none when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> own_executable_path();

struct ShellIdentity {
  std::filesystem::path path;  // canonical
  std::string sha256;          // 64 lower-case hexadecimal digits
};

// The canonical path and content digest; "canonicalize_binary:", "stat_binary:" or
// "read_binary:" + the system error.
[[nodiscard]] std::expected<ShellIdentity, std::string> executable_identity(
    const std::filesystem::path& executable);

// Equal byte for byte, or component by component (repeated separators and "." components do
// not matter; ".." is compared as a name).
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

struct WakePipe {
  base::UniqueFd read, write;
};
// A pipe whose ends are close-on-exec and non-blocking; none when the system refuses one.
[[nodiscard]] std::optional<WakePipe> new_wake_pipe();

}  // namespace kesu::launcher
