// devlink's update-worker commands: the worker's start, its gates and the launcher's update
// modes, each as the launcher runs it. Where a command takes `--policy FILE --pin HEX`, that
// policy replaces the one built into the launcher.
//   worker-start --cache C --target T [--repair] [--background] [--executable PATH]
//                                        "ok" or the reason; PATH is copied in place of the
//                                        running executable
//   update-worker [--repair]             the worker in this process; exits with its code (so
//                                        does devlink --update-worker / --repair-update-worker)
//   check-updates BUNDLE [--repair]      starts a worker copy of devlink; exits 0 or 1603
//   update-diagnostic BUNDLE             prints the result line; exits with its code
//   original-session DATA_DIR            "ok" or the reason
//   exit-evidence DATA_DIR               "ok" or the reason
//   task-state --device-id D < ANSWER.json           "ok" or the reason
#include <iostream>
#include <optional>

#include "commands.h"
#include "launcher/files/document.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/updater/update_modes.h"
#include "launcher/updater/update_policy.h"
#include "launcher/updater/update_worker.h"

namespace kesu::devlink {
namespace {

namespace fs = std::filesystem;

// "ok" with status 0, or the reason with status 1.
int verdict(const std::optional<std::string>& reason) {
  std::cout << (reason ? *reason : std::string("ok")) << '\n';
  return reason ? 1 : 0;
}

// The policy options: none (the built-in policy), or a loader of FILE checked against HEX.
struct PolicyOption {
  std::optional<std::string_view> file, pin;
};

std::optional<launcher::PolicyLoader> loader_of(const PolicyOption& p) {
  if (p.file.has_value() != p.pin.has_value()) return std::nullopt;
  if (!p.file) return launcher::PolicyLoader{};
  return launcher::PolicyLoader(
      [file = std::string(*p.file),
       pin = std::string(*p.pin)]() -> std::expected<launcher::UpdatePolicy, std::string> {
        auto text = read_file(file);
        // An unreadable policy file reads as a changed built-in policy.
        if (!text) return std::unexpected("update_embedded_policy_changed");
        return launcher::load_update_policy(*text, pin);
      });
}

std::optional<launcher::LauncherPaths> paths_or_fail(int& code) {
  auto paths = launcher::resolve_launcher_paths();
  if (!paths) {
    code = fail(paths.error());
    return std::nullopt;
  }
  return *paths;
}

}  // namespace

int cmd_worker_start(Args args) {
  constexpr std::string_view kUsage =
      "worker-start --cache C --target T [--repair] [--background] [--executable PATH] "
      "[--policy FILE --pin HEX]";
  const ParsedArgs p =
      parse_args(args, {"--cache", "--target", "--executable", "--policy", "--pin"},
                 {"--repair", "--background"});
  if (!p.complete || !p.positionals.empty()) return usage(kUsage);
  std::optional<std::string_view> cache, target;
  launcher::WorkerStartOptions options;
  PolicyOption policy;
  bool repair = false, background = false;
  for (const auto& [name, value] : p.options) {
    if (name == "--cache") cache = value;
    if (name == "--target") target = value;
    if (name == "--executable") options.executable = fs::path(value);
    if (name == "--policy") policy.file = value;
    if (name == "--pin") policy.pin = value;
    if (name == "--repair") repair = true;
    if (name == "--background") background = true;
  }
  auto loader = loader_of(policy);
  if (!cache || !target || !loader) return usage(kUsage);
  options.load_policy = std::move(*loader);
  auto started = launcher::start_update_worker(*cache, *target, repair, background, options);
  return verdict(started ? std::nullopt : std::optional(started.error()));
}

int cmd_update_worker(Args args) {
  const ParsedArgs p = parse_args(args, {"--policy", "--pin"}, {"--repair"});
  PolicyOption policy;
  bool repair = false;
  for (const auto& [name, value] : p.options) {
    if (name == "--policy") policy.file = value;
    if (name == "--pin") policy.pin = value;
    if (name == "--repair") repair = true;
  }
  auto loader = loader_of(policy);
  if (!p.complete || !p.positionals.empty() || !loader) {
    return usage("update-worker [--repair] [--policy FILE --pin HEX]");
  }
  int code = 0;
  const auto paths = paths_or_fail(code);
  if (!paths) return code;
  return launcher::run_update_worker(
      *paths, repair, {.load_policy = std::move(*loader), .tools = {}, .confirm_install = {}});
}

int cmd_check_updates(Args args) {
  const ParsedArgs p = parse_args(args, {}, {"--repair"});
  if (!p.complete || p.positionals.size() != 1) return usage("check-updates BUNDLE [--repair]");
  int code = 0;
  const auto paths = paths_or_fail(code);
  if (!paths) return code;
  return launcher::run_check_updates(*paths, fs::path(p.positionals[0]), !p.options.empty());
}

int cmd_update_diagnostic(Args args) {
  const ParsedArgs p = parse_args(args, {"--policy", "--pin"}, {});
  PolicyOption policy;
  for (const auto& [name, value] : p.options) {
    (name == "--policy" ? policy.file : policy.pin) = value;
  }
  auto loader = loader_of(policy);
  if (!p.complete || p.positionals.size() != 1 || !loader) {
    return usage("update-diagnostic BUNDLE [--policy FILE --pin HEX]");
  }
  int code = 0;
  const auto paths = paths_or_fail(code);
  if (!paths) return code;
  const auto outcome = launcher::run_update_diagnostic(
      *paths, fs::path(p.positionals[0]),
      {.load_policy = std::move(*loader), .tools = {}, .confirm_install = {}});
  std::cout << outcome.line << std::flush;
  return outcome.exit_code;
}

int cmd_original_session(Args args) {
  if (args.size() != 1) return usage("original-session DATA_DIR");
  return verdict(launcher::check_original_session(fs::path(args[0])));
}

int cmd_exit_evidence(Args args) {
  if (args.size() != 1) return usage("exit-evidence DATA_DIR");
  return verdict(launcher::check_client_exit_evidence(fs::path(args[0])));
}

int cmd_task_state(Args args) {
  const ParsedArgs p = parse_args(args, {"--device-id"}, {});
  if (!p.complete || !p.positionals.empty() || p.options.size() != 1) {
    return usage("task-state --device-id D < ANSWER.json");
  }
  const auto answer = launcher::parse_document(read_stdin());
  if (!answer) return fail("json: " + answer.error().message);
  return verdict(launcher::check_app_task_state(*answer, p.options[0].second));
}

}  // namespace kesu::devlink
