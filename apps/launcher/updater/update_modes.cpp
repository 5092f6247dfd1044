#include "launcher/updater/update_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "base/text.h"
#include "launcher/app/alert.h"
#include "launcher/files/document.h"
#include "launcher/files/private_files.h"
#include "launcher/files/time_stamp.h"
#include "launcher/ipc/reopen_socket.h"
#include "launcher/startup/prerequisites.h"
#include "launcher/startup/single_instance.h"
#include "launcher/updater/update_install.h"
#include "launcher/updater/update_manifest.h"
#include "launcher/updater/update_notice.h"
#include "launcher/updater/update_package.h"
#include "launcher/updater/update_text.h"
#include "platform/linux/detached_process.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string_view>;

constexpr std::string_view kLocalFailure = "update_local_file_operation_failed";

std::expected<UpdatePolicy, std::string> policy_of(const PolicyLoader& load) {
  return load ? load() : load_update_policy();
}

std::optional<std::string> environment_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_entry(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);  // a link there goes, not what it names
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// How the offered version compares with the installed one: the reason of a version that does
// not parse or of an older offer, else whether they are equal.
std::expected<bool, std::string> same_or_newer(std::string_view installed,
                                               std::string_view offered) {
  const auto have = parse_release_version(installed);
  if (!have) return std::unexpected(have.error());
  const auto offer = parse_release_version(offered);
  if (!offer) return std::unexpected(offer.error());
  if (*offer < *have) return std::unexpected("update_downgrade_refused");
  return *offer == *have;
}

std::string diagnostic_line(std::string_view status, std::string_view reason, Opt version) {
  Document out = Document::object();
  out["reason"] = WipedText(reason);
  out["schema"] = WipedText(kDiagnosticSchema);
  out["status"] = WipedText(status);
  if (version) out["version"] = WipedText(*version);
  auto text = write_document(out);
  // Reason codes, statuses and checked versions are ASCII.
  return (text ? std::string(text->view()) : std::string()) + "\n";
}

// The intent's compact text, keys in byte order.
std::expected<base::SecretString, std::string> install_intent(const UpdateManifest& manifest) {
  Document intent = Document::object();
  intent["automatic_retry"] = false;
  intent["credentials_recorded"] = false;
  intent["forced_exit"] = false;
  intent["package_sha256"] = WipedText(manifest.package_sha256);
  intent["schema"] = WipedText(kInstallIntentSchema);
  intent["utc"] = WipedText(utc_now_rfc3339());
  intent["version"] = WipedText(manifest.version);
  auto text = write_document(intent);
  if (!text) return std::unexpected(std::string(kLocalFailure));
  return std::move(*text);
}

// Up to 40 tries 100 ms apart; a busy lock and a lock error both count as a failed try.
std::optional<SessionOwnerLock> take_lock(const fs::path& data_dir) {
  for (int attempt = 0; attempt < kInstallLockAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kInstallLockPause);
    auto outcome = acquire_session_owner_lock(data_dir / kSessionOwnerLockName);
    if (outcome && std::holds_alternative<SessionOwnerLock>(*outcome)) {
      return std::move(std::get<SessionOwnerLock>(*outcome));
    }
  }
  return std::nullopt;
}

// The names beside the target that begin like a staging copy.
std::vector<fs::path> staging_leftovers(const fs::path& target) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().native().starts_with(kStagingPrefix)) found.push_back(it->path());
  }
  return found;
}

// The repair: leftovers of an interrupted install beside the bundle go; then, with no half-done
// exchange left beside it, the bundle at the (checked) target is whole, old or new, and the
// install intents of the update cache go too, so that the release can be installed again.
// Errors are ignored.
void repair_last_install(const fs::path& target, const fs::path& update_cache) {
  for (const fs::path& leftover : staging_leftovers(target)) remove_entry(leftover);
  if (!staging_leftovers(target).empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(update_cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const fs::path intent = it->path() / kInstallIntentName;
    if (is_plain_file(intent)) remove_entry(intent);
  }
}

// The worker's steps once the target, the installed version and the policy are known.
class Worker {
 public:
  Worker(const LauncherPaths& paths, const UpdateModeOptions& options, fs::path target,
         std::string installed, UpdatePolicy policy)
      : paths_(paths),
        options_(options),
        target_(std::move(target)),
        installed_(std::move(installed)),
        policy_(std::move(policy)) {}

  int run(bool background) {
    notice("checking", std::nullopt, std::nullopt);
    auto fetched = fetch_signed_manifest(policy_);
    if (!fetched) return failed(fetched.error(), std::nullopt);
    manifest_ = std::move(*fetched);
    const Opt offered = manifest_.version;

    const auto compared = same_or_newer(installed_, manifest_.version);
    if (!compared) return failed(compared.error(), offered);
    if (*compared) {
      notice("current", std::nullopt, std::nullopt);
      return kExitOk;
    }
    notice("downloading", std::nullopt, offered);

    const fs::path folder =
        paths_.update_cache / (manifest_.version + "-" + manifest_.package_sha256.substr(0, 16));
    if (!ensure_owned_private_dir(folder)) return failed(kLocalFailure, offered);
    if (auto code = fetch_package(folder)) return failed(*code, offered);

    auto bundle =
        extract_update_package(folder / "update.app.zip", folder / "extracted", options_.tools);
    if (!bundle) return failed(bundle.error(), offered);
    if (auto ok = verify_installed_payload(*bundle, manifest_.files); !ok) {
      return failed(ok.error(), offered);
    }
    if (auto ok = verify_codesign_if_required(policy_, *bundle, options_.tools); !ok) {
      return failed(ok.error(), offered);
    }

    if (auto busy = check_original_session(paths_.data_dir)) {
      notice("available", *busy, offered);
      return kExitOk;
    }
    notice("ready", std::nullopt, offered);
    if (background) return kExitOk;

    const std::string question = compose_update_text("ready", installed_, offered, std::nullopt) +
                                 std::string(kInstallQuestionTail);
    const bool install = options_.confirm_install ? options_.confirm_install(question)
                                                  : confirm_update_install(question);
    if (!install) return kExitUpdateDeclined;

    if (!request_install_close(paths_.runtime_dir)) {
      return failed("update_client_shutdown_refused", offered);
    }
    auto lock = take_lock(paths_.data_dir);
    if (!lock) return failed("update_close_original_client_normally_first", offered);
    const int code = install_under_lock(folder, *bundle);
    release_session_owner_lock(std::move(*lock));
    return code;
  }

 private:
  void notice(std::string_view status, Opt reason, Opt offered) {
    (void)write_update_status(paths_.update_cache, status, reason, installed_, offered);
  }

  int failed(std::string_view reason, Opt offered) {
    notice("failed", reason, offered);
    return kExitUpdateFailed;
  }

  // The verified package as "update.app.zip": a kept one is checked like a fresh download and
  // deleted when it does not match; otherwise the download, resumed, checked and renamed.
  std::optional<std::string> fetch_package(const fs::path& folder) {
    const fs::path package = folder / "update.app.zip";
    if (is_plain_file(package)) {
      if (auto code = check_package(package, true)) return code;
      return std::nullopt;
    }
    const fs::path partial = folder / "update.partial.zip";
    const std::atomic<bool> never{false};
    const auto length =
        download_update_package(manifest_.package_url, manifest_.package_bytes, partial, never);
    if (!length) return length.error();
    if (*length != manifest_.package_bytes) return std::string("update_package_size_mismatch");
    if (auto code = check_package(partial, false)) return code;
    std::error_code ec;
    fs::rename(partial, package, ec);
    if (ec) return std::string(kLocalFailure);
    return std::nullopt;
  }

  // Size (for a kept package) and digest; a mismatching file is deleted.
  std::optional<std::string> check_package(const fs::path& file, bool check_size) {
    std::error_code ec;
    if (check_size) {
      const auto size = fs::file_size(file, ec);
      if (ec) return std::string(kLocalFailure);
      if (size != manifest_.package_bytes) {
        fs::remove(file, ec);
        return std::string("update_package_hash_or_size_mismatch");
      }
    }
    const auto digest = sha256_file_hex(file);
    if (!digest) return std::string(kLocalFailure);
    if (*digest != manifest_.package_sha256) {
      fs::remove(file, ec);
      return std::string("update_package_hash_or_size_mismatch");
    }
    return std::nullopt;
  }

  int install_under_lock(const fs::path& folder, const fs::path& bundle) {
    const Opt offered = manifest_.version;
    if (auto missing = check_client_exit_evidence(paths_.data_dir)) {
      return failed(*missing, offered);
    }
    const fs::path intent = folder / kInstallIntentName;
    if (entry_exists(intent)) {
      return failed("update_prior_install_requires_reconciliation_no_retry", offered);
    }
    const auto text = install_intent(manifest_);
    if (!text) return failed(kLocalFailure, offered);
    // The intent stands for an exchange that may have happened: it is written just before it,
    // and goes again when the old bundle is back in place.
    const InstallMarker marker{
        .mark = [&] { return write_private_file_atomic(intent, text->view()).has_value(); },
        .unmark = [&] { remove_entry(intent); }};
    if (auto ok =
            install_update_bundle(target_, bundle, policy_, manifest_, options_.tools, marker);
        !ok) {
      return failed(ok.error(), offered);
    }
    // The release is installed: its package is not needed again (the intent stays).
    for (const char* name : {"update.app.zip", "update.partial.zip", "extracted"}) {
      remove_entry(folder / name);
    }
    (void)write_update_status(paths_.update_cache, "current", std::nullopt, offered, std::nullopt);
    // The new launcher in a session of its own; whether it starts is not checked.
    const platform::linux_backend::DetachedStart start{
        .args = {},
        .folder = std::nullopt,
        .environment = std::nullopt,
        .search_path = false,
        .streams = platform::linux_backend::DetachedStart::Streams::null};
    (void)platform::linux_backend::start_detached(
        (target_ / "Contents/MacOS/VaxoLauncher").native(), start);
    return kExitOk;
  }

  const LauncherPaths& paths_;
  const UpdateModeOptions& options_;
  fs::path target_;
  std::string installed_;
  UpdatePolicy policy_;
  UpdateManifest manifest_;
};

}  // namespace

int run_check_updates(const LauncherPaths& paths, const fs::path& app_dir, bool repair,
                      const WorkerStartOptions& options) {
  return start_update_worker(paths.update_cache, app_dir, repair, false, options)
             ? kExitOk
             : kExitUpdateFailed;
}

DiagnosticOutcome run_update_diagnostic(const LauncherPaths& paths, const fs::path& bundle,
                                        const UpdateModeOptions& options) {
  const auto read_version = read_payload_version(bundle);
  const auto fail_with = [&](std::string_view reason, Opt installed, Opt offered) {
    (void)write_update_status(paths.update_cache, "failed", reason, installed, offered);
    return DiagnosticOutcome{kExitFailed, diagnostic_line("failed", reason, std::nullopt)};
  };
  auto policy = policy_of(options.load_policy);
  if (!policy) return fail_with(policy.error(), read_version, std::nullopt);
  const std::string installed = read_version.value_or(std::string(kClientVersion));
  if (!policy->enabled) {
    (void)write_update_status(paths.update_cache, "disabled", "update_channel_disabled", installed,
                              std::nullopt);
    return {kExitOk, diagnostic_line("disabled", "update_channel_disabled", std::nullopt)};
  }
  const auto manifest = fetch_signed_manifest(*policy);
  if (!manifest) return fail_with(manifest.error(), installed, std::nullopt);
  const auto compared = same_or_newer(installed, manifest->version);
  if (!compared) return fail_with(compared.error(), installed, manifest->version);
  const std::string_view status = *compared ? "current" : "available";
  (void)write_update_status(paths.update_cache, status, std::nullopt, installed, manifest->version);
  return {kExitOk, diagnostic_line(status, "", manifest->version)};
}

int run_update_worker(const LauncherPaths& paths, bool repair, const UpdateModeOptions& options) {
  const auto variable = environment_text(kUpdateTargetVariable);
  const auto target = check_update_target(variable ? Opt(*variable) : std::nullopt);
  if (!target) {
    (void)write_update_status(paths.update_cache, "failed", target.error(), std::nullopt,
                              std::nullopt);
    return kExitUpdateFailed;
  }
  const std::string installed = read_payload_version(*target).value_or(std::string(kClientVersion));
  const auto notice = [&](std::string_view status, std::string_view reason) {
    (void)write_update_status(paths.update_cache, status, reason, installed, std::nullopt);
  };

  auto policy = policy_of(options.load_policy);
  if (!policy) {
    notice("failed", policy.error());
    return kExitUpdateFailed;
  }
  if (!policy->enabled) {
    notice("disabled", "update_channel_disabled");
    return kExitUpdateDisabled;
  }
  if (!console_session_ok()) {
    notice("blocked", "update_interactive_user_required");
    return kExitNotConsoleUser;
  }

  if (repair) {
    repair_last_install(*target, paths.update_cache);
    return kExitOk;
  }

  const bool background = environment_text(kUpdateBackgroundVariable) == "1";
  return Worker(paths, options, *target, installed, std::move(*policy)).run(background);
}

}  // namespace kesu::launcher
