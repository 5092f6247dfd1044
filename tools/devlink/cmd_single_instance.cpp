// devlink's single-instance commands: the launcher's folders, its session-owner lock, the
// prerequisite checks by mode, a second instance's behaviour, --forget-local under the lock,
// the reopen socket (server and both clients) and executable identities. Alerts go to the
// platform's stand-in (KESU_PLATFORM_SIM and its alert log).
//
//   paths                                   the four folders, compact JSON
//   lock DATA_DIR [--hold SECONDS]          "held" (kept SECONDS) or "busy"; errors as usual
//   second-instance MODE RUNTIME_DIR        the busy-lock behaviour; prints 1618
//   forget-local DATA_DIR                   the forget-local sequence; prints its exit code
//   reopen serve RUNTIME_DIR [--install-answer true|false]
//                                           the server until SIGTERM or SIGINT; its handlers
//                                           print "activate_chat" and "install_request"
//   reopen activate RUNTIME_DIR             "ok" or "failed"
//   reopen install RUNTIME_DIR              "ok" or the reason
//   exe-identity PATH                       {"path","sha256"}, again for every line read on
//                                           standard input (the identity cache at work)
//
// MODE: interactive, login-item, register, forget-local or check-prerequisites.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "commands.h"
#include "launcher/files/document.h"
#include "launcher/ipc/peer_identity.h"
#include "launcher/ipc/reopen_socket.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/startup/single_instance.h"
#include "launcher_output.h"

namespace kesu::devlink {
namespace {

namespace fs = std::filesystem;
using launcher::Document;

int print_document(const Document& document) {
  auto text = launcher::write_document(document);
  if (!text) return fail(base::json::write_error_text(text.error()));
  std::cout << text->view() << '\n';
  return std::cout.flush() ? 0 : 1;
}

launcher::WipedText text(std::string_view value) {
  return launcher::WipedText(value);
}

void say(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

int reopen_serve(const fs::path& runtime_dir, bool install_answer) {
  // The signals are taken by sigwait below, in no thread's handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto server =
      launcher::start_reopen_server(runtime_dir, {.activate_chat = [] { say("activate_chat"); },
                                                  .install_request =
                                                      [install_answer] {
                                                        say("install_request");
                                                        return install_answer;
                                                      }});
  if (!server) return fail(server.error());
  int signal = 0;
  (void)sigwait(&stop_signals, &signal);
  server->stop();
  server->wait();
  return 0;
}

}  // namespace

int cmd_paths(Args args) {
  if (!args.empty()) return usage("paths");
  auto paths = launcher::resolve_launcher_paths();
  if (!paths) return fail(paths.error());
  Document out = Document::object();
  out["data_dir"] = text(paths->data_dir.native());
  out["legacy_dir"] = text(paths->legacy_dir.native());
  out["runtime_dir"] = text(paths->runtime_dir.native());
  out["update_cache"] = text(paths->update_cache.native());
  return print_document(out);
}

int cmd_lock(Args args) {
  constexpr std::string_view kUsage = "lock DATA_DIR [--hold SECONDS]";
  const ParsedArgs p = parse_args(args, {"--hold"}, {});
  if (!p.complete || p.positionals.size() != 1 || p.options.size() > 1) return usage(kUsage);
  std::uint64_t hold = 0;
  if (!p.options.empty()) {
    const auto seconds = parse_u64(p.options[0].second);
    if (!seconds) return usage(kUsage);
    hold = *seconds;
  }
  auto lock = launcher::acquire_session_owner_lock(fs::path(p.positionals[0]) /
                                                   launcher::kSessionOwnerLockName);
  if (!lock) return fail(lock.error());
  if (std::holds_alternative<launcher::LockBusy>(*lock)) {
    std::cout << "busy\n";
    return 0;
  }
  std::cout << "held" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  launcher::release_session_owner_lock(std::move(std::get<launcher::SessionOwnerLock>(*lock)));
  return 0;
}

int cmd_second_instance(Args args) {
  constexpr std::string_view kUsage = "second-instance MODE RUNTIME_DIR";
  if (args.size() != 2) return usage(kUsage);
  const auto mode = start_mode_of(args[0]);
  if (!mode) return usage(kUsage);
  std::cout << launcher::second_instance(*mode, fs::path(args[1])) << '\n';
  return 0;
}

int cmd_forget_local(Args args) {
  if (args.size() != 1) return usage("forget-local DATA_DIR");
  const char* tmp = std::getenv("TMPDIR");
  const fs::path runtime_dir = launcher::runtime_dir_for(tmp ? tmp : "", ::geteuid());
  std::cout << launcher::forget_local_under_lock(fs::path(args[0]), runtime_dir) << '\n';
  return 0;
}

int cmd_reopen(Args args) {
  constexpr std::string_view kUsage =
      "reopen serve RUNTIME_DIR [--install-answer true|false] | reopen activate RUNTIME_DIR | "
      "reopen install RUNTIME_DIR";
  if (args.empty()) return usage(kUsage);
  const std::string_view sub = args[0];
  const ParsedArgs p = parse_args(args.subspan(1), {"--install-answer"}, {});
  if (!p.complete || p.positionals.size() != 1) return usage(kUsage);
  const fs::path runtime_dir(p.positionals[0]);
  if (sub == "serve") {
    bool answer = true;
    for (const auto& [name, value] : p.options) {
      if (value != "true" && value != "false") return usage(kUsage);
      answer = value == "true";
    }
    return reopen_serve(runtime_dir, answer);
  }
  if (!p.options.empty()) return usage(kUsage);
  if (sub == "activate") {
    std::cout << (launcher::send_activate_chat(runtime_dir) ? "ok" : "failed") << '\n';
    return 0;
  }
  if (sub == "install") {
    auto closed = launcher::request_install_close(runtime_dir);
    std::cout << (closed ? std::string("ok") : closed.error()) << '\n';
    return 0;
  }
  return usage(kUsage);
}

int cmd_exe_identity(Args args) {
  if (args.size() != 1) return usage("exe-identity PATH");
  const fs::path path(args[0]);
  std::string line;
  do {
    auto identity = launcher::executable_identity(path);
    if (!identity) return fail(identity.error());
    Document out = Document::object();
    out["path"] = text(identity->path.native());
    out["sha256"] = text(identity->sha256);
    if (int rc = print_document(out); rc != 0) return rc;
  } while (std::getline(std::cin, line));
  return 0;
}

}  // namespace kesu::devlink
