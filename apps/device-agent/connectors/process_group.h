// The end of a standard-stream connector's child and of the process group it leads (it became
// the leader of a group of its own when it was spawned): SIGTERM to the whole group and SIGKILL
// to the leader at once, then, 200 ms later, SIGKILL to every member still in the group, sent
// from a short-lived detached thread named "connector-pgid-reap". So the leader gets no grace
// period and the programs it started get 200 ms to act on SIGTERM; a member that moved to another
// group or session meanwhile gets neither signal.
//
// The leader is reaped only after that last SIGKILL, and its group stays in the record of live
// groups until then: as long as the leader is unreaped no other group can take its id, so the
// delayed SIGKILL cannot reach a stranger, and an exit of the agent in between still ends the
// group.
//
//   terminate_process_group(std::move(child));   // returns at once; never blocks
#pragma once

#include "device-agent/process/child_process.h"

namespace kesu::device_agent::connectors {

// A leader already reaped (or without a pid) has no group left to signal: it is only released.
// If no thread can be had, the group got its SIGTERM and the leader its SIGKILL, and the leader
// is reaped as any released child; the delayed SIGKILL is not sent.
void terminate_process_group(process::Child leader);

}  // namespace kesu::device_agent::connectors
