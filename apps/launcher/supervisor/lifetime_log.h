// The children's lifetime log "client-lifetime-events.jsonl" in the data folder: one line per
// start, status change, end, restart decision and stop of the device agent and the shell. The
// updater reads it to prove that both children last ended normally. After an end the line also
// tells whether the child left a well-formed panic report "last-panic.json" in the device's
// folder.
//
//   record_lifetime_event(supervisor, "device_exited", pid, &outcome);
//   // {"crash_record_exists":false,"exit_code":1,"forced":false,"normal":false,
//   //  "operation":"device_exited","pid":4242,"reason":null,
//   //  "schema":"vaxo.client-lifetime.v1","terminated":true,"utc":"..."}
//
// Appends that fail are lost silently; they never change supervision.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "launcher/files/document.h"
#include "launcher/supervisor/agent_exit.h"

namespace kesu::launcher {

class Supervisor;

inline constexpr std::string_view kLifetimeLog = "client-lifetime-events.jsonl";

// The ten members; `crash_record_exists` null when none is given. `details` null: an event
// without details.
[[nodiscard]] Document lifetime_event_line(std::string_view operation, pid_t pid,
                                           const ChildOutcome* details,
                                           std::optional<bool> crash_record_exists,
                                           std::string_view utc);

// Whether the events that end a child look for a panic report.
[[nodiscard]] bool checks_panic_report(std::string_view operation) noexcept;

// Whether "last-panic.json" in `legacy_dir`/`device_id` is a well-formed report of `pid`: a real
// folder and a regular file of at most 1024 bytes holding exactly `schema` "vaxo.panic.v1",
// `code` "rust_panic", `category` "panic_abort", `pid` and a `location` "FILE:LINE".
[[nodiscard]] bool panic_report_exists(const std::filesystem::path& legacy_dir,
                                       std::string_view device_id, pid_t pid);

// Builds the line and appends it; never while the supervisor lock is held.
void record_lifetime_event(const Supervisor& supervisor, std::string_view operation, pid_t pid,
                           const ChildOutcome* details);

}  // namespace kesu::launcher
