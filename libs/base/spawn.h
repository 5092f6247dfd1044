// What starting a child process with posix_spawn needs on every path: its attribute and
// file-action objects, destroyed however the start ends, and pipes whose ends lie above the
// standard descriptors (placed on 0 to 2, a pipe end would be overwritten by the child's own
// standard streams when this process runs with one of them closed).
//
//   kesu::base::SpawnSetup setup;
//   if (setup.error != 0) return fail(setup.error);
//   auto errors = kesu::base::make_child_pipe();            // both ends close-on-exec
//   posix_spawn_file_actions_adddup2(&setup.actions, errors->write.get(), 2);
//   posix_spawn(&pid, path, &setup.actions, &setup.attributes, argv, envp);
//
// Errors are errno values.
#pragma once

#include <spawn.h>

#include <expected>

#include "base/fd.h"

namespace kesu::base {

struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int error = 0;  // of the initialisation; the objects are usable only when 0
  bool attributes_made = false, actions_made = false;

  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct Pipe {
  UniqueFd read, write;
};

// A close-on-exec pipe with both ends above descriptor 2.
[[nodiscard]] std::expected<Pipe, int> make_child_pipe();

}  // namespace kesu::base
