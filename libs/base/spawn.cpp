#include "base/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kesu::base {
namespace {

std::expected<UniqueFd, int> above_standard(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

}  // namespace

SpawnSetup::SpawnSetup() {
  if ((error = ::posix_spawnattr_init(&attributes)) != 0) return;
  attributes_made = true;
  if ((error = ::posix_spawn_file_actions_init(&actions)) != 0) return;
  actions_made = true;
}

SpawnSetup::~SpawnSetup() {
  if (actions_made) ::posix_spawn_file_actions_destroy(&actions);
  if (attributes_made) ::posix_spawnattr_destroy(&attributes);
}

std::expected<Pipe, int> make_child_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read = above_standard(fds[0]);
  auto write = above_standard(fds[1]);
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

}  // namespace kesu::base
