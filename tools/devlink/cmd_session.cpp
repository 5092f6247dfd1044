// devlink session, device-start, login-flow and child-configs: the session coordinator over the
// sealed record in "enrollment.enc" of the data folder DIR (no file: no record), with the
// launcher's real backend (the login profile's identity provider and control plane). Records and
// replies print compactly with sorted keys, every token as "<redacted>"; a failure prints the
// error record {"detail","kind","network","stage"} on standard output, or for a plain error text
// "devlink: TEXT" on standard error; either way the exit status is 1.
//
//   session session|renew --generation N|revoke-device|timer SECONDS --data-dir DIR --profile P
//       one session step (renew false or true with the generation), the device's revocation,
//       or the renew timer for that many seconds with the power monitor waking it after a
//       wake from sleep (prints nothing; a monitor that cannot start is reported on standard
//       error as "devlink: power: " + its error, and the timer runs without it)
//   device-start --kind KIND --agent EXE --data-dir DIR --profile P
//       the device start with a coordinator: "started DEVICE_ID", the agent's standard-error
//       lines, "exit N" (or "signal N"); devlink's standard input is passed to the agent's
//   login-flow OPERATION --data-dir DIR --profile P
//       the login flow on a copy of the record; prints the new record, installs nothing
//   child-configs --data-dir DIR --profile P
//       writes "device.json" and "shell.json" from the record (a profile that does not load
//       leaves the identity members null)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "base/fd.h"
#include "commands.h"
#include "launcher/account/child_configs.h"
#include "launcher/account/device_start.h"
#include "launcher/account/login_flow.h"
#include "launcher/account/session_backend.h"
#include "launcher/account/session_coordinator.h"
#include "launcher/app/power_monitor.h"
#include "launcher/files/private_files.h"
#include "launcher/startup/prerequisites.h"
#include "launcher/supervisor/agent_lines.h"
#include "launcher_output.h"

namespace kesu::devlink {
namespace {

namespace fs = std::filesystem;
using launcher::Document;
using launcher::EnrollmentState;
using launcher::SessionCoordinator;

struct Common {
  std::string_view data_dir, profile;
  std::optional<std::string_view> pin;
};

// --data-dir and --profile (required), --pin, and the command's own options with a value; the
// positionals and the own options' values are handed back.
struct Parsed {
  Common common;
  std::vector<std::pair<std::string_view, std::string_view>> own;
  std::vector<std::string_view> positionals;
};
std::optional<Parsed> parse(Args args, std::initializer_list<std::string_view> own) {
  const ParsedArgs p = parse_args(
      args, {"--data-dir", "--profile", "--pin", "--generation", "--kind", "--agent"}, {});
  if (!p.complete) return std::nullopt;
  Parsed out;
  std::optional<std::string_view> data_dir, profile;
  for (const auto& [name, value] : p.options) {
    std::optional<std::string_view>* slot = name == "--data-dir"  ? &data_dir
                                            : name == "--profile" ? &profile
                                            : name == "--pin"     ? &out.common.pin
                                                                  : nullptr;
    if (!slot) {
      if (std::ranges::find(own, name) == own.end()) return std::nullopt;
      for (const auto& seen : out.own) {
        if (seen.first == name) return std::nullopt;
      }
      out.own.emplace_back(name, value);
      continue;
    }
    if (*slot) return std::nullopt;
    *slot = value;
  }
  if (!data_dir || !profile) return std::nullopt;
  out.common.data_dir = *data_dir;
  out.common.profile = *profile;
  out.positionals = p.positionals;
  return out;
}

std::optional<std::string_view> own_option(const Parsed& parsed, std::string_view name) {
  for (const auto& [key, value] : parsed.own) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The stored record, none when there is no file; or the reader's error.
std::expected<std::optional<EnrollmentState>, std::string> load_record(
    const EnrollmentStore& store) {
  std::error_code ec;
  if (fs::symlink_status(store.file, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto record = launcher::read_private_file(store.file, store.codec.decode_step());
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<EnrollmentState>(std::move(*record));
}

// The store, the profile, the record and a coordinator over them with the launcher's backend.
struct Session {
  EnrollmentStore store;
  launcher::NativeOidcProfile profile;
  std::optional<EnrollmentState> record;
  std::shared_ptr<SessionCoordinator> coordinator;
};
std::expected<Session, int> open_session(const Common& common) {
  auto store = open_enrollment_store(common.data_dir);
  if (!store) return std::unexpected(fail(store.error()));
  auto profile = load_profile(common.profile, common.pin);
  if (!profile) return std::unexpected(print_error(profile.error()));
  auto record = load_record(*store);
  if (!record) return std::unexpected(fail(record.error()));
  auto backend = std::make_unique<launcher::LauncherSessionBackend>(
      *profile, store->file, store->codec.encode_step(),
      std::make_shared<const std::atomic<bool>>(false));
  auto coordinator = SessionCoordinator::create(std::move(backend), *record);
  return Session{std::move(*store), std::move(*profile), std::move(*record),
                 std::move(coordinator)};
}

// Copies devlink's standard input to the agent's until it ends, then closes the agent's.
void pass_input(base::UniqueFd input) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!base::write_all(input.get(), {buffer, static_cast<std::size_t>(n)})) break;
  }
}

}  // namespace

int cmd_session(Args args) {
  constexpr std::string_view kUsage =
      "session session|renew --generation N|revoke-device|timer SECONDS --data-dir DIR "
      "--profile PATH [--pin HEX]";
  if (args.empty()) return usage(kUsage);
  const std::string_view sub = args[0];
  auto parsed = parse(args.subspan(1), {"--generation"});
  if (!parsed) return usage(kUsage);
  const auto generation_text = own_option(*parsed, "--generation");
  const bool positional = sub == "timer";
  if (parsed->positionals.size() != (positional ? 1u : 0u) ||
      (sub == "renew") != generation_text.has_value() ||
      (sub != "session" && sub != "renew" && sub != "revoke-device" && sub != "timer")) {
    return usage(kUsage);
  }
  std::optional<std::int64_t> generation;
  if (generation_text && !(generation = parse_i64(*generation_text))) return usage(kUsage);
  std::optional<std::uint64_t> seconds;
  if (positional && !(seconds = parse_u64(parsed->positionals[0]))) return usage(kUsage);

  auto session = open_session(parsed->common);
  if (!session) return session.error();
  SessionCoordinator& coordinator = *session->coordinator;
  if (sub == "session") return print_redacted(coordinator.session_step(false, -1));
  if (sub == "renew") return print_redacted(coordinator.session_step(true, *generation));
  if (sub == "revoke-device") {
    const launcher::NativeOidcProfile& profile = session->profile;
    auto reply = launcher::revoke_current_device(coordinator, [&](EnrollmentState& state) {
      return launcher::revoke_device_hook(profile, state);
    });
    if (!reply) return print_error(reply.error());
    return print_redacted(std::move(*reply));
  }
  auto control = std::make_shared<launcher::RenewTimerControl>();
  auto slot = std::make_shared<launcher::RenewTimerSlot>();
  auto monitor = launcher::start_power_monitor(slot);
  if (!monitor) std::cerr << "devlink: power: " << monitor.error() << std::endl;
  std::thread timer(launcher::renew_timer_thread, session->coordinator, control);
  {
    std::lock_guard lock(slot->mutex);
    slot->control = control;
  }
  std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  if (monitor) launcher::stop_power_monitor(*monitor);
  launcher::stop_renew_timer(*control);
  timer.join();
  return 0;
}

int cmd_device_start(Args args) {
  constexpr std::string_view kUsage =
      "device-start --kind KIND --agent EXE --data-dir DIR --profile PATH [--pin HEX]";
  auto parsed = parse(args, {"--kind", "--agent"});
  if (!parsed || !parsed->positionals.empty()) return usage(kUsage);
  const auto kind = own_option(*parsed, "--kind");
  const auto agent = own_option(*parsed, "--agent");
  if (!kind || !agent) return usage(kUsage);
  auto session = open_session(parsed->common);
  if (!session) return session.error();

  const launcher::DeviceStartContext context{
      .data_dir = fs::path(parsed->common.data_dir),
      .agent = fs::path(*agent),
      .profile = session->profile,
      .codec = session->store.codec,
      .coordinator = session->coordinator,
  };
  auto started = launcher::start_device_flow(context, *kind);
  if (!started) return fail(started.error());
  std::cout << "started " << started->device_id << '\n' << std::flush;

  // A write to an agent that has gone must not end devlink.
  std::signal(SIGPIPE, SIG_IGN);
  std::thread(pass_input, std::move(started->agent.input)).detach();
  launcher::AgentLineReader lines(started->agent.errors.get(), launcher::kAgentLineLimit);
  while (auto line = lines.next()) std::cout << *line << '\n' << std::flush;
  int status = 0;
  while (::waitpid(started->agent.pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("waitpid failed");
  }
  if (WIFSIGNALED(status)) {
    std::cout << "signal " << WTERMSIG(status) << '\n';
  } else {
    std::cout << "exit " << WEXITSTATUS(status) << '\n';
  }
  return std::cout.flush() ? 0 : 1;
}

int cmd_login_flow(Args args) {
  constexpr std::string_view kUsage =
      "login-flow OPERATION --data-dir DIR --profile PATH [--pin HEX]";
  auto parsed = parse(args, {});
  if (!parsed || parsed->positionals.size() != 1) return usage(kUsage);
  auto session = open_session(parsed->common);
  if (!session) return session.error();
  auto next = launcher::login_flow(session->profile, session->record, parsed->positionals[0]);
  if (!next) return print_error(next.error());
  return print_redacted(std::move(*next));
}

int cmd_child_configs(Args args) {
  constexpr std::string_view kUsage = "child-configs --data-dir DIR --profile PATH [--pin HEX]";
  auto parsed = parse(args, {});
  if (!parsed || !parsed->positionals.empty()) return usage(kUsage);
  auto store = open_enrollment_store(parsed->common.data_dir);
  if (!store) return fail(store.error());
  auto record = launcher::read_private_file(store->file, store->codec.decode_step());
  if (!record) return fail(record.error());
  const Document* development = launcher::find_member(*record, "development");
  const auto endpoint_text = launcher::find_text_member(*record, "endpoint");
  if (!endpoint_text) return fail("missing_endpoint");
  auto endpoint = launcher::validate_endpoint(
      *endpoint_text, development && development->is_boolean() && development->get<bool>());
  if (!endpoint) return fail(endpoint.error());
  auto profile = load_profile(parsed->common.profile, parsed->common.pin);
  auto written = launcher::write_child_configs(fs::path(parsed->common.data_dir), *record,
                                               *endpoint, profile ? &*profile : nullptr);
  return written ? 0 : fail(written.error());
}

}  // namespace kesu::devlink
