// devlink enrollment and account: the launcher's account and device state in "enrollment.enc"
// of the data folder DIR, sealed under the enrollment key of the key store (its folder constant,
// so HOME or XDG_DATA_HOME decides). Records print compactly with sorted keys, every token
// ("token" and each "..._token", also inside email_auth) as "<redacted>"; a failure prints the
// error record {"detail","kind","network","stage"} on standard output or, for a file or key-store
// error, "devlink: TEXT" on standard error; either way the exit status is 1.
//
//   enrollment put --data-dir DIR < RECORD.json   seals and stores the record (the persist path)
//   enrollment show --data-dir DIR                 opens and prints it
//   account login --data-dir DIR --profile PATH [--pin HEX] --user U --tenant T [--register]
//       the browser sign-in, then the record of a fresh sign-in for user U of tenant T, stored
//   account register --data-dir DIR --profile PATH [--pin HEX] --label L
//       registers this machine with the stored record's app session; stores and prints it
//   account refresh --data-dir DIR --profile PATH [--pin HEX]
//       refreshes the identity session; stores and prints the record with the new email_auth
//   account renew --data-dir DIR --profile PATH [--pin HEX]
//       refreshes the identity session (stored), renews the app session with the new login record
//       and prints the control plane's answer; the record then takes the answer's session members
//       and loses renew_pending and renew_rotation_nonce (the coordinator's checks of the answer
//       are not made here)
//   account logout --data-dir DIR --profile PATH [--pin HEX]
//       ends the app session and revokes the refresh token; the record is left as it is
//   account forget --data-dir DIR
//       deletes enrollment.enc, device.json and shell.json
#include <iostream>
#include <memory>

#include "commands.h"
#include "launcher/account/device_registration.h"
#include "launcher/account/enrollment_record.h"
#include "launcher/account/enrollment_seal.h"
#include "launcher/account/session_backend.h"
#include "launcher/login/browser_login.h"
#include "launcher/login/identity_refresh.h"
#include "launcher_output.h"

namespace kesu::devlink {
namespace {

namespace fs = std::filesystem;
using launcher::Document;
using launcher::EnrollmentState;

struct Options {
  std::optional<std::string_view> data_dir, profile, pin, user, tenant, label;
  bool registration = false;
};

// The options of one subcommand: those it allows (the flag "--register" among them), each at
// most once.
std::optional<Options> parse_options(Args args, std::initializer_list<std::string_view> allowed) {
  const ParsedArgs p = parse_args(
      args, {"--data-dir", "--profile", "--pin", "--user", "--tenant", "--label"}, {"--register"});
  if (!p.complete || !p.positionals.empty()) return std::nullopt;
  Options o;
  for (const auto& [name, value] : p.options) {
    if (std::ranges::find(allowed, name) == allowed.end()) return std::nullopt;
    std::optional<std::string_view>* slot = name == "--data-dir"  ? &o.data_dir
                                            : name == "--profile" ? &o.profile
                                            : name == "--pin"     ? &o.pin
                                            : name == "--user"    ? &o.user
                                            : name == "--tenant"  ? &o.tenant
                                            : name == "--label"   ? &o.label
                                                                  : nullptr;
    if (!slot) {
      if (o.registration) return std::nullopt;
      o.registration = true;
      continue;
    }
    if (*slot) return std::nullopt;
    *slot = value;
  }
  if (!o.data_dir) return std::nullopt;
  return o;
}

using Store = EnrollmentStore;

std::expected<void, std::string> persist(const Store& store, const EnrollmentState& record) {
  return launcher::write_private_json_object(
      store.file, record.get_ref<const launcher::DocumentObject&>(), store.codec.encode_step());
}

int enrollment_put(const Store& store) {
  std::string input = read_stdin();
  auto record = launcher::parse_document(input);
  base::secure_wipe(input.data(), input.capacity());
  if (!record) return fail("standard input: " + record.error().message);
  if (!record->is_object()) return fail("standard input: the record is no JSON object");
  auto stored = persist(store, *record);
  return stored ? 0 : fail(stored.error());
}

// The stored record and the profile, or the exit status of their failure.
struct Loaded {
  EnrollmentState record;
  launcher::NativeOidcProfile profile;
};
std::expected<Loaded, int> load(const Store& store, const Options& o) {
  auto profile = load_profile(*o.profile, o.pin);
  if (!profile) return std::unexpected(print_error(profile.error()));
  auto record = launcher::read_private_file(store.file, store.codec.decode_step());
  if (!record) return std::unexpected(fail(record.error()));
  return Loaded{std::move(*record), std::move(*profile)};
}

int account_login(const Store& store, const Options& o) {
  auto profile = load_profile(*o.profile, o.pin);
  if (!profile) return print_error(profile.error());
  auto result = launcher::run_native_login(*profile, o.registration);
  if (!result) return print_error(result.error());
  const Document login_record = (*result)["email_auth"];
  auto record =
      launcher::new_enrollment_record(*profile, *result, login_record, *o.user, *o.tenant);
  if (!record) return print_error(record.error());
  if (auto stored = persist(store, *record); !stored) return fail(stored.error());
  return print_redacted(std::move(*record));
}

int account_register(const Store& store, Loaded loaded, std::string_view label) {
  if (auto ok = launcher::register_device(loaded.profile, loaded.record, label); !ok) {
    return print_error(ok.error());
  }
  if (auto stored = persist(store, loaded.record); !stored) return fail(stored.error());
  return print_redacted(std::move(loaded.record));
}

// The refreshed login record, stored in the record; or the exit status of the failure.
std::expected<Document, int> refresh(const Store& store, Loaded& loaded) {
  auto fresh = launcher::refresh_identity_session(loaded.profile, loaded.record);
  if (!fresh) return std::unexpected(print_error(fresh.error()));
  loaded.record["email_auth"] = *fresh;
  if (auto stored = persist(store, loaded.record); !stored) {
    return std::unexpected(fail(stored.error()));
  }
  return std::move(*fresh);
}

int account_renew(const Store& store, Loaded loaded) {
  auto fresh = refresh(store, loaded);
  if (!fresh) return fresh.error();
  auto answer = launcher::renew_app_session(loaded.profile, loaded.record, *fresh);
  if (!answer) return print_error(answer.error());
  launcher::apply_user_session(loaded.record, *answer);
  loaded.record.erase("renew_pending");
  loaded.record.erase("renew_rotation_nonce");
  if (auto stored = persist(store, loaded.record); !stored) return fail(stored.error());
  return print_redacted(std::move(*answer));
}

}  // namespace

int cmd_enrollment(Args args) {
  constexpr std::string_view kUsage =
      "enrollment put --data-dir DIR < RECORD.json | enrollment show --data-dir DIR";
  if (args.empty() || (args[0] != "put" && args[0] != "show")) return usage(kUsage);
  const auto o = parse_options(args.subspan(1), {"--data-dir"});
  if (!o) return usage(kUsage);
  auto store = open_enrollment_store(*o->data_dir);
  if (!store) return fail(store.error());
  if (args[0] == "put") return enrollment_put(*store);
  auto record = launcher::read_private_file(store->file, store->codec.decode_step());
  if (!record) return fail(record.error());
  return print_redacted(std::move(*record));
}

int cmd_account(Args args) {
  constexpr std::string_view kUsage =
      "account login|register|refresh|renew|logout|forget --data-dir DIR [--profile PATH "
      "[--pin HEX]] [--user U --tenant T [--register]] [--label L]";
  if (args.empty()) return usage(kUsage);
  const std::string_view sub = args[0];
  const Args rest = args.subspan(1);
  std::optional<Options> o;
  if (sub == "login") {
    o = parse_options(rest,
                      {"--data-dir", "--profile", "--pin", "--user", "--tenant", "--register"});
    if (o && (!o->profile || !o->user || !o->tenant)) o.reset();
  } else if (sub == "register") {
    o = parse_options(rest, {"--data-dir", "--profile", "--pin", "--label"});
    if (o && (!o->profile || !o->label)) o.reset();
  } else if (sub == "refresh" || sub == "renew" || sub == "logout") {
    o = parse_options(rest, {"--data-dir", "--profile", "--pin"});
    if (o && !o->profile) o.reset();
  } else if (sub == "forget") {
    o = parse_options(rest, {"--data-dir"});
  }
  if (!o) return usage(kUsage);

  if (sub == "forget") {
    auto forgotten = launcher::forget_local_state(std::string(*o->data_dir));
    return forgotten ? 0 : fail(forgotten.error());
  }
  auto store = open_enrollment_store(*o->data_dir);
  if (!store) return fail(store.error());
  if (sub == "login") return account_login(*store, *o);

  auto loaded = load(*store, *o);
  if (!loaded) return loaded.error();
  if (sub == "register") return account_register(*store, std::move(*loaded), *o->label);
  if (sub == "refresh") {
    auto fresh = refresh(*store, *loaded);
    if (!fresh) return fresh.error();
    return print_redacted(std::move(loaded->record));
  }
  if (sub == "renew") return account_renew(*store, std::move(*loaded));
  // logout
  if (auto done = launcher::logout_session(loaded->profile, loaded->record); !done) {
    return print_error(done.error());
  }
  return 0;
}

}  // namespace kesu::devlink
