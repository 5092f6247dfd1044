// devlink children: a test driver for the launcher's supervision of its children and its session
// socket, built as the launcher builds them: the agent supervisor, a session coordinator over the
// sealed record in DIR, the session hooks and the session server for the bundle's shell.
//
//   children --bundle APP --data-dir DIR --profile PATH [--pin HEX]
//
// Commands, one per line on standard input:
//   start-device [user|automatic]   "start PID" or "start-failed REASON"
//   stop-device [strict]            the stop's outcome {"exit_code","forced","reason",...}
//   status                          the device status reply
//   kill-device SIGNAL              the signal (KILL, TERM, INT, STOP, CONT or a number) to the
//   agent probe SCRIPT                    starts APP/Contents/MacOS/kesu-desktop-shell with the
//   session
//                                   variables and "--script SCRIPT", as the server's expected
//                                   peer; its lines are printed as "probe: LINE", its end as
//                                   "probe-exit N" (or "probe-signal N")
//   start-shell                     start_or_show_shell for APP/Contents/MacOS/kesu-desktop-shell:
//                                   "shell-started PID", "shell-shown" or "shell-start-failed
//                                   REASON"
//   stop-shell                      stop_shell's outcome: "shell-stopped {...}"
//   stop-worker stop|quit           the menu's stop thread, with the busy flag set first
//                                   ("stop-worker-busy" when it was); its refresher prints
//                                   "menu-refresh"
//   quit                            stops the agent, then the probes ("graceful_quit", SIGTERM
//                                   after 15 s, SIGKILL 5 s later) and a running shell, then the
//                                   servers
// Like the launcher, it holds the session-owner lock in DIR and serves the reopen socket:
// "activate_chat" starts or shows the shell, "install_request" runs quit_for_install. A quit that
// terminates the application ends devlink with 0 (the main thread runs the main queue).
// Every lifetime line is printed as "lifetime: LINE" as it is appended, every device status event
// as "event: {"event":"device_status"}", every shell change as "shell-changed true|false". The
// updater's hooks answer "failed" and nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "commands.h"
#include "launcher/account/device_start.h"
#include "launcher/account/login_flow.h"
#include "launcher/account/session_backend.h"
#include "launcher/app/main_thread.h"
#include "launcher/files/private_files.h"
#include "launcher/ipc/reopen_socket.h"
#include "launcher/ipc/session_dispatch.h"
#include "launcher/ipc/session_server.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/startup/single_instance.h"
#include "launcher/supervisor/agent_lines.h"
#include "launcher/supervisor/child_environment.h"
#include "launcher/supervisor/lifetime_log.h"
#include "launcher/supervisor/quit.h"
#include "launcher/supervisor/shell.h"
#include "launcher/supervisor/supervisor.h"
#include "launcher_output.h"
#include "platform/main_queue.h"

namespace kesu::devlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::Document;

std::mutex output_mutex;

void say(std::string_view line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << '\n' << std::flush;
}

std::string outcome_json(const launcher::ChildOutcome& outcome) {
  Document d = Document::object();
  d["reason"] = outcome.reason ? Document(*outcome.reason) : nullptr;
  d["exit_code_present"] = outcome.exit_code_present;
  d["exit_code"] = std::int64_t{outcome.exit_code};
  d["terminated"] = outcome.terminated;
  d["forced"] = outcome.forced;
  return document_json(d);
}

std::optional<int> signal_number(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"INT", SIGINT}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}};
  for (const auto& [n, number] : kNames) {
    if (n == name) return number;
  }
  int number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error != std::errc{} || end != name.data() + name.size() || number < 1 || number > 64) {
    return std::nullopt;
  }
  return number;
}

// Prints the lines appended to the lifetime log from its size at start on, until stopped.
void follow_lifetime_log(fs::path log, const std::atomic<bool>& stop) {
  std::error_code ec;
  std::uint64_t offset = fs::exists(log, ec) ? fs::file_size(log, ec) : 0;
  std::string partial;
  for (;;) {
    const bool last_round = stop.load();
    std::ifstream in(log, std::ios::binary);
    if (in) {
      in.seekg(static_cast<std::streamoff>(offset));
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      offset += chunk.size();
      partial += chunk;
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        say("lifetime: " + partial.substr(0, end));
        partial.erase(0, end + 1);
      }
    }
    if (last_round) return;
    std::this_thread::sleep_for(20ms);
  }
}

// The shell stand-in, its output printed line by line.
struct Probe {
  pid_t pid = -1;
  std::thread reader;
};

std::expected<pid_t, std::string> spawn_probe(const fs::path& shell, const std::string& script,
                                              const launcher::SessionServer& server, int output) {
  const std::string socket_text = server.socket_path().native();
  const std::string nonce(server.nonce());
  const launcher::EnvironmentPair extra[] = {{"KESU_SESSION_SOCK", socket_text},
                                             {"KESU_SESSION_NONCE", nonce}};
  std::vector<std::string> entries;
  for (const auto& pair : launcher::child_environment(launcher::launcher_environment(), extra)) {
    entries.push_back(std::string(pair.name) + "=" + std::string(pair.value));
  }
  std::vector<char*> environment;
  for (auto& e : entries) environment.push_back(e.data());
  environment.push_back(nullptr);
  std::string program = shell.native(), flag = "--script", script_arg = script;
  char* argv[] = {program.data(), flag.data(), script_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("spawn_shell_failed:" + std::string(std::strerror(rc)));
  return pid;
}

void report_probe_end(pid_t pid, base::UniqueFd output) {
  launcher::AgentLineReader lines(output.get(), launcher::kAgentLineLimit);
  while (auto line = lines.next()) say("probe: " + std::string(*line));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  say(WIFSIGNALED(status) ? "probe-signal " + std::to_string(WTERMSIG(status))
                          : "probe-exit " + std::to_string(WEXITSTATUS(status)));
}

bool process_alive(pid_t pid) {
  // The reader thread reaps it; a zombie counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The shell stop as the launcher's quit makes it: "graceful_quit" (SIGTERM when no subscribed
// connection got it), then SIGTERM after 15 s and SIGKILL 5 s later.
void stop_probes(launcher::SessionSubscribers& subscribers, std::vector<Probe>& probes) {
  if (probes.empty()) return;
  const bool delivered = launcher::broadcast_session_event(subscribers, "graceful_quit");
  const auto all_ended_within = [&](std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const bool running =
          std::ranges::any_of(probes, [](const Probe& p) { return process_alive(p.pid); });
      if (!running) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto signal_all = [&](int number) {
    for (const Probe& p : probes) {
      if (process_alive(p.pid)) ::kill(p.pid, number);
    }
  };
  if (!delivered) signal_all(SIGTERM);
  if (!all_ended_within(15s)) {
    signal_all(SIGTERM);
    if (!all_ended_within(5s)) signal_all(SIGKILL);
  }
  for (Probe& p : probes) p.reader.join();
}

}  // namespace

int cmd_children(Args args) {
  constexpr std::string_view kUsage =
      "children --bundle APP --data-dir DIR --profile PATH [--pin HEX]";
  const ParsedArgs p = parse_args(args, {"--bundle", "--data-dir", "--profile", "--pin"}, {});
  std::optional<std::string_view> bundle, data_dir, profile_path, pin;
  for (const auto& [name, value] : p.options) {
    auto& slot = name == "--bundle"     ? bundle
                 : name == "--data-dir" ? data_dir
                 : name == "--profile"  ? profile_path
                                        : pin;
    if (slot) return usage(kUsage);
    slot = value;
  }
  if (!p.complete || !p.positionals.empty() || !bundle || !data_dir || !profile_path) {
    return usage(kUsage);
  }
  const fs::path macos = fs::path(*bundle) / "Contents" / "MacOS";
  auto paths = launcher::resolve_launcher_paths();
  if (!paths) return fail(paths.error());
  paths->data_dir = fs::path(*data_dir);
  // The launcher makes its data folder before anything is logged there.
  if (auto made = launcher::ensure_owned_private_dir(paths->data_dir); !made) {
    return fail(made.error());
  }
  auto owner =
      launcher::acquire_session_owner_lock(paths->data_dir / launcher::kSessionOwnerLockName);
  if (!owner) return fail(owner.error());
  if (std::holds_alternative<launcher::LockBusy>(*owner)) return fail("session_owner_lock_busy");
  auto store = open_enrollment_store(*data_dir);
  if (!store) return fail(store.error());
  auto profile = load_profile(*profile_path, pin);
  if (!profile) return print_error(profile.error());
  auto record = load_enrollment_record(*store);
  if (!record) return fail(record.error());
  const launcher::Document* development_member =
      *record ? launcher::find_member(**record, "development") : nullptr;
  const bool development =
      development_member && development_member->is_boolean() && development_member->get<bool>();

  // A write to a child that has gone must not end devlink.
  std::signal(SIGPIPE, SIG_IGN);
  auto update_required = std::make_shared<std::atomic<bool>>(false);
  auto subscribers = std::make_shared<launcher::SessionSubscribers>();
  auto coordinator = launcher::SessionCoordinator::create(
      std::make_unique<launcher::LauncherSessionBackend>(
          *profile, store->file, store->codec.encode_step(), update_required),
      std::move(*record));
  auto supervisor = launcher::Supervisor::create(*paths, subscribers, update_required);
  auto context = std::make_shared<launcher::DeviceStartContext>(launcher::DeviceStartContext{
      .data_dir = paths->data_dir,
      .agent = macos / "kesu-device-agent",
      .profile = *profile,
      .codec = store->codec,
      .coordinator = coordinator,
  });
  const launcher::DeviceControl control{
      supervisor, [context](std::string_view kind) { return start_device_flow(*context, kind); }};
  supervisor->set_device_observer([] { say(R"(event: {"event":"device_status"})"); });
  supervisor->set_update_required_hook([] { say("update-required"); });

  launcher::SessionHooks hooks =
      launcher::device_and_flag_hooks(control, nullptr, std::make_shared<std::atomic<bool>>(false));
  const launcher::NativeOidcProfile login_profile = *profile;
  hooks.login_flow = [login_profile](const std::optional<launcher::EnrollmentState>& old,
                                     std::string_view operation) {
    return launcher::login_flow(login_profile, old, operation);
  };
  hooks.register_device = [login_profile](launcher::EnrollmentState& state) {
    return launcher::register_device_hook(login_profile, state);
  };
  hooks.revoke_device = [login_profile](launcher::EnrollmentState& state) {
    return launcher::revoke_device_hook(login_profile, state);
  };
  hooks.prepare_account_switch = [login_profile] {
    return launcher::base_enrollment_record(login_profile);
  };
  hooks.check_update = [] { return std::string("failed"); };
  hooks.cancel_update = [] { return std::string("failed"); };
  hooks.read_update_status = [] { return std::optional<launcher::UpdateNoticeRecord>(); };
  hooks.installed_version = [] { return std::optional<std::string>(); };

  std::atomic<bool> stop_following{false};
  std::thread follower(follow_lifetime_log, paths->data_dir / launcher::kLifetimeLog,
                       std::cref(stop_following));
  const fs::path shell = macos / "kesu-desktop-shell";
  auto server = launcher::start_session_server(
      paths->runtime_dir, shell,
      [coordinator, hooks](const launcher::SessionRequest& request) {
        return launcher::dispatch_session_request(*coordinator, hooks, request);
      },
      subscribers);
  if (!server) say("session-server-failed " + server.error());

  std::shared_ptr<launcher::SessionServer> session_server = server ? *server : nullptr;
  auto termination = std::make_shared<launcher::Termination>();
  termination->set_session_server(session_server);
  const launcher::ShellLaunch launch{.executable = shell,
                                     .first_start = std::make_shared<std::atomic<bool>>(true),
                                     .decode = store->codec.decode_step(),
                                     .server = session_server,
                                     .development = development};
  auto busy = std::make_shared<std::atomic<bool>>(false);
  const launcher::QuitControl quit{supervisor, busy, [termination] { termination->post(); }};
  supervisor->set_shell_observer(
      [](bool running) { say(running ? "shell-changed true" : "shell-changed false"); });
  auto reopen = launcher::start_reopen_server(
      paths->runtime_dir,
      {.activate_chat = [supervisor, launch] { (void)start_or_show_shell(*supervisor, launch); },
       .install_request = [quit] { return quit_for_install(quit); }});
  if (reopen) {
    termination->set_reopen_server(*reopen);
  } else {
    say("reopen-server-failed " + reopen.error());
  }

  // Commands are read on a thread of their own: the main thread runs the main queue, where a
  // quit posts the termination.
  std::vector<Probe> probes;
  const auto read_commands = [&] {
    for (std::string line; std::getline(std::cin, line);) {
      const auto space = line.find(' ');
      const std::string command = line.substr(0, space);
      const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
      if (command == "start-device") {
        auto started = launcher::start_device_agent(control, argument.empty() ? "user" : argument);
        say(started ? "start " + std::to_string(*started) : "start-failed " + started.error());
      } else if (command == "stop-device") {
        say("stopped " +
            outcome_json(launcher::stop_device_agent(*supervisor, argument == "strict")));
      } else if (command == "status") {
        say("status " + document_json(launcher::device_status_reply(*supervisor)));
      } else if (command == "kill-device") {
        const auto number = signal_number(argument);
        if (!number) {
          say("kill-failed unknown_signal");
        } else if (!supervisor->signal_agent(*number)) {
          say("kill-failed no_agent");
        }
      } else if (command == "start-shell") {
        const auto started = launcher::start_or_show_shell(*supervisor, launch);
        if (!started) {
          say("shell-start-failed " + started.error());
        } else if (*started == launcher::ShellStart::chat_shown) {
          say("shell-shown");
        } else {
          say("shell-started " + std::to_string(supervisor->shell_view().pid));
        }
      } else if (command == "stop-shell") {
        say("shell-stopped " + outcome_json(launcher::stop_shell(*supervisor)));
      } else if (command == "stop-worker" && (argument == "stop" || argument == "quit")) {
        if (busy->exchange(true)) {
          say("stop-worker-busy");
        } else {
          launcher::start_stop_worker(quit, argument == "quit", [] { say("menu-refresh"); });
        }
      } else if (command == "probe") {
        if (!server) {
          say("probe-failed no_session_server");
          continue;
        }
        auto pipe = base::make_pipe();
        if (!pipe) {
          say("probe-failed pipe");
          continue;
        }
        auto pid = spawn_probe(shell, argument, **server, pipe->write.get());
        pipe->write.close();
        if (!pid) {
          say("probe-failed " + pid.error());
          continue;
        }
        (*server)->set_expected_shell_pid(*pid);
        probes.push_back(Probe{*pid, std::thread(report_probe_end, *pid, std::move(pipe->read))});
      } else if (command == "quit") {
        break;
      } else if (!command.empty()) {
        say("unknown-command " + command);
      }
    }
    say("stopped " + outcome_json(launcher::stop_device_agent(*supervisor, false)));
    stop_probes(*subscribers, probes);
    if (supervisor->shell_view().state != launcher::ChildState::none) {
      say("shell-stopped " + outcome_json(launcher::stop_shell(*supervisor)));
    }
    if (server) (*server)->stop();
    if (reopen) {
      reopen->stop();
      reopen->wait();
    }
    platform::main_queue::stop();
  };
  std::thread commands(read_commands);
  launcher::run_application();
  commands.join();
  stop_following = true;
  follower.join();
  launcher::release_session_owner_lock(std::move(std::get<launcher::SessionOwnerLock>(*owner)));
  say("quit");
  return 0;
}

}  // namespace kesu::devlink
