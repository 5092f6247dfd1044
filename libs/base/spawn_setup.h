// posix_spawn's attribute and file-action objects as one value that destroys them on every path,
// for the places that start child processes (pipes for a child's standard streams: base/fd.h's
// make_pipe).
//
//   kesu::base::SpawnSetup setup;
//   if (setup.error != 0) return fail(setup.error);
//   auto errors = kesu::base::make_pipe();     // both ends close-on-exec; or an errno
//   posix_spawn_file_actions_adddup2(&setup.actions, errors->write.get(), 2);
//   posix_spawn(&pid, path, &setup.actions, &setup.attributes, argv, envp);
#pragma once

#include <spawn.h>

#include <expected>

#include "base/fd.h"

namespace kesu::base {

struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int error = 0;  // the errno of a failed initialisation
  bool attributes_made = false, actions_made = false;

  SpawnSetup() {
    if ((error = ::posix_spawnattr_init(&attributes)) != 0) return;
    attributes_made = true;
    if ((error = ::posix_spawn_file_actions_init(&actions)) != 0) return;
    actions_made = true;
  }
  ~SpawnSetup() {
    if (actions_made) ::posix_spawn_file_actions_destroy(&actions);
    if (attributes_made) ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace kesu::base
