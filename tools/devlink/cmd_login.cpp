// devlink login --profile PATH [--pin HEX] [--register] [--cancel-after-ms N] [--repeat N]: the
// browser sign-in (run_native_login) with the login profile at PATH, N times in one process (so
// that the later runs meet the process's caches). Prints per run the control plane's answer with
// `email_auth`, compact with sorted keys and every token ("token" and each "..._token") as
// "<redacted>", or the error as {"detail","kind","network","stage"}; exit status 1 when a run
// failed. With --cancel-after-ms another thread cancels each run that long after its start and
// standard error tells how long after the cancellation the run ended.
//
// devlink redirect-target --issuer TEXT --state S TARGET: the checks of one redirect target;
// prints "code N" (the code's length in bytes) or the error, exit status 1.
//
// devlink saved-authority --profile PATH [--pin HEX] < RECORD.json: whether a stored login
// record belongs to the profile; prints "ok" or the error, exit status 1.
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "commands.h"
#include "launcher/login/app_grant.h"
#include "launcher/login/browser_login.h"
#include "launcher/login/profile.h"
#include "launcher/login/redirect_listener.h"
#include "launcher_output.h"

namespace kesu::devlink {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int cmd_login(Args args) {
  constexpr std::string_view kUsage =
      "login --profile PATH [--pin HEX] [--register] [--cancel-after-ms N] [--repeat N]";
  const ParsedArgs p =
      parse_args(args, {"--profile", "--pin", "--cancel-after-ms", "--repeat"}, {"--register"});
  if (!p.complete || !p.positionals.empty()) return usage(kUsage);
  std::optional<std::string_view> profile_path, pin;
  std::optional<std::int64_t> cancel_after_ms;
  std::int64_t repeat = 1;
  bool registration = false;
  for (const auto& [name, value] : p.options) {
    if (name == "--profile") profile_path = value;
    if (name == "--pin") pin = value;
    if (name == "--register") registration = true;
    if (name == "--cancel-after-ms") {
      cancel_after_ms = parse_i64(value);
      if (!cancel_after_ms || *cancel_after_ms < 0) return usage(kUsage);
    }
    if (name == "--repeat") {
      auto n = parse_i64(value);
      if (!n || *n < 1) return usage(kUsage);
      repeat = *n;
    }
  }
  if (!profile_path) return usage(kUsage);
  auto profile = load_profile(*profile_path, pin);
  if (!profile) {
    std::cout << flow_error_json(profile.error()) << '\n';
    return 1;
  }

  int status = 0;
  for (std::int64_t run = 0; run < repeat; ++run) {
    std::atomic<bool> finished{false};
    std::atomic<Clock::rep> cancelled_at{0};
    std::jthread canceller;
    if (cancel_after_ms) {
      canceller = std::jthread([&, wait = std::chrono::milliseconds(*cancel_after_ms)] {
        std::this_thread::sleep_for(wait);
        if (finished.load()) return;
        cancelled_at.store(Clock::now().time_since_epoch().count());
        launcher::cancel_native_login();
      });
    }
    auto result = launcher::run_native_login(*profile, registration);
    const auto ended = Clock::now();
    finished.store(true);
    if (canceller.joinable()) canceller.join();
    if (const auto at = cancelled_at.load(); at != 0) {
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
          ended - Clock::time_point(Clock::duration(at)));
      std::cerr << "devlink: the login ended " << after.count()
                << " ms after the cancellation flag was set\n";
    }
    if (!result) {
      std::cout << flow_error_json(result.error()) << '\n';
      status = 1;
      continue;
    }
    redact_tokens(*result);
    std::cout << document_json(*result) << '\n';
  }
  return std::cout.flush() ? status : 1;
}

int cmd_redirect_target(Args args) {
  constexpr std::string_view kUsage = "redirect-target --issuer TEXT --state S TARGET";
  const ParsedArgs p = parse_args(args, {"--issuer", "--state"}, {});
  if (!p.complete || p.positionals.size() != 1) return usage(kUsage);
  std::optional<std::string_view> issuer, state;
  for (const auto& [name, value] : p.options) {
    if (name == "--issuer") issuer = value;
    if (name == "--state") state = value;
  }
  if (!issuer || !state) return usage(kUsage);
  auto code = launcher::parse_redirect_target(p.positionals[0], *issuer, *state);
  if (!code) {
    std::cout << flow_error_json(code.error()) << '\n';
    return 1;
  }
  std::cout << "code " << code->size() << '\n';
  return std::cout.flush() ? 0 : 1;
}

int cmd_saved_authority(Args args) {
  constexpr std::string_view kUsage = "saved-authority --profile PATH [--pin HEX] < RECORD.json";
  const ParsedArgs p = parse_args(args, {"--profile", "--pin"}, {});
  if (!p.complete || !p.positionals.empty()) return usage(kUsage);
  std::optional<std::string_view> profile_path, pin;
  for (const auto& [name, value] : p.options) {
    if (name == "--profile") profile_path = value;
    if (name == "--pin") pin = value;
  }
  if (!profile_path) return usage(kUsage);
  auto profile = load_profile(*profile_path, pin);
  if (!profile) {
    std::cout << flow_error_json(profile.error()) << '\n';
    return 1;
  }
  std::string input = read_stdin();
  auto record = launcher::parse_document(input);
  base::secure_wipe(input.data(), input.size());
  if (!record) return fail("json:" + record.error().message);
  if (auto ok = launcher::check_saved_authority(*profile, *record); !ok) {
    std::cout << flow_error_json(ok.error()) << '\n';
    return 1;
  }
  std::cout << "ok\n";
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
