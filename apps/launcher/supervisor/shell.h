// The desktop shell, the launcher's second child: started with the session socket's path and
// nonce (or, without a session server, the app token) in its environment, or asked to show its
// chat when it already runs; waited for by one detached thread per run; stopped with the session
// event "graceful_quit". It is never restarted.
//
//   ShellLaunch launch{.executable = bundle_macos / "kesu-desktop-shell",
//                      .first_start = first_start, .decode = codec.decode_step(),
//                      .server = session_server, .development = record.development};
//   auto started = start_or_show_shell(*supervisor, launch);  // ShellStart or a failure text
//   ChildOutcome outcome = stop_shell(*supervisor);           // records "shell_stop_settled"
//
// A stop is bounded like the agent's: a shell that has not ended 15 s after "graceful_quit" (or
// after the SIGTERM sent at once when no subscribed connection took it) gets SIGTERM, and SIGKILL
// 5 s later, the only case of `forced`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "launcher/files/private_files.h"
#include "launcher/ipc/session_server.h"
#include "launcher/supervisor/supervisor.h"

namespace kesu::launcher {

struct ShellLaunch {
  std::filesystem::path executable;  // the bundle's kesu-desktop-shell
  // True until the first start attempt: only later starts pass "--show-chat".
  std::shared_ptr<std::atomic<bool>> first_start;
  DecodeStep decode;                      // the enrollment codec's, for the app token
  std::shared_ptr<SessionServer> server;  // null when no session server runs
  bool development = false;               // "--allow-loopback-development"
};

enum class ShellStart {
  started,     // a new shell runs
  chat_shown,  // one already ran: it was sent "show_chat"
};

// Failures: executable_identity's text, "shell_binary_hash_changed" (nothing spawned),
// "spawn_shell_failed:" + system error. Callers in the launcher drop them.
[[nodiscard]] std::expected<ShellStart, std::string> start_or_show_shell(Supervisor& supervisor,
                                                                         const ShellLaunch& launch);

// Stops the shell (or settles one that ended), records "shell_stop_settled" and tells the shell
// observer. Never `forced` unless SIGKILL was needed.
ChildOutcome stop_shell(Supervisor& supervisor);

// Calls the shell observer, if set, with `running`.
void notify_shell_changed(Supervisor& supervisor, bool running);

}  // namespace kesu::launcher
