// The update worker and the gates it runs before an install. The running launcher never installs
// an update itself: start_update_worker copies its own executable into a fresh private folder of
// the update cache ("runner-SECONDS-PID/VaxoUpdateWorker") and starts that copy, which downloads,
// verifies and installs the new bundle. Before it replaces the bundle the worker asks the control
// plane whether the signed-in user's assistant is busy (check_original_session with its answer
// check check_app_task_state) and reads the lifetime log for proof that the shell and the device
// agent both ended cleanly (check_client_exit_evidence).
//
//   if (auto started = start_update_worker(paths.update_cache, bundle.app_dir, false, false);
//       !started) return 1603;
//   // in the worker:
//   if (auto busy = check_original_session(paths.data_dir)) return notice("available", *busy);
//   if (auto missing = check_client_exit_evidence(paths.data_dir)) return notice("failed", ...);
//
// Every result is nothing (the gate is open, the worker started) or an update reason code. The
// gates only read; the session gate blocks on the network for at most 20 s.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/files/document.h"
#include "launcher/files/private_files.h"
#include "launcher/updater/update_policy.h"

namespace kesu::launcher {

inline constexpr std::string_view kWorkerFolderPrefix = "runner-";
inline constexpr std::string_view kUpdateBackgroundVariable = "KESU_UPDATE_BACKGROUND";
inline constexpr std::string_view kWorkerArgument = "--update-worker";
inline constexpr std::string_view kRepairWorkerArgument = "--repair-update-worker";
inline constexpr std::string_view kLifetimeLogName = "client-lifetime-events.jsonl";
inline constexpr std::string_view kLifetimeSchema = "vaxo.client-lifetime.v1";
// Worker folders at least this old are removed by the next start; of the younger ones the two
// newest stay.
inline constexpr std::chrono::seconds kWorkerFolderMaxAge{600};
inline constexpr std::size_t kWorkerFoldersKept = 2;
// The tail of the lifetime log that is read.
inline constexpr std::size_t kLifetimeLogTail = 262144;
inline constexpr std::size_t kAppStatusLimit = 65536;

using PolicyLoader = std::function<std::expected<UpdatePolicy, std::string>()>;

struct WorkerStartOptions {
  // The built-in policy unless set.
  PolicyLoader load_policy;
  // The program copied; the running executable (/proc/self/exe) unless set.
  std::optional<std::filesystem::path> executable;
};

// Prunes old worker folders, loads the policy (a disabled one: a foreground start writes the
// "disabled" notice, nothing starts), checks the target, makes the cache private, copies the
// executable (with its mode) into a new worker folder and starts it there with one argument
// (kWorkerArgument, or kRepairWorkerArgument for a repair), KESU_UPDATE_TARGET_APP set to the
// checked target and KESU_UPDATE_BACKGROUND "1" for a background start or removed. The worker
// runs in a session of its own with the launcher's three standard streams and is not waited
// for; a detached thread reaps it. Codes: the policy's and the target check's,
// "update_entrypoint_changed" (no running executable), "update_local_file_operation_failed".
[[nodiscard]] std::expected<void, std::string> start_update_worker(
    const std::filesystem::path& cache, const std::filesystem::path& target, bool repair,
    bool background, const WorkerStartOptions& options = {});

// The pruning step alone: "runner-" folders (not links) at least 600 s old go, then all but the
// two newest of the rest. Errors are ignored.
void prune_worker_folders(const std::filesystem::path& cache);

// Nothing when there is nothing to protect (no readable record, no active or an expired user
// session, a pending registration, no registered device id, a 409 answer) or no task runs.
// Codes: "update_original_session_invalid", "update_original_tls_required",
// "update_network_unavailable", "update_original_status_unavailable", "update_status_too_large",
// "update_end_current_task_normally_first".
[[nodiscard]] std::optional<std::string> check_original_session(
    const std::filesystem::path& data_dir);
// The same with the record's decode step given (tests, devlink).
[[nodiscard]] std::optional<std::string> check_original_session(
    const std::filesystem::path& data_dir, const DecodeStep& unseal);

// Whether the control plane's app status answer shows a task in progress for the device:
// "update_original_status_unavailable" (another device or no id) or
// "update_end_current_task_normally_first".
[[nodiscard]] std::optional<std::string> check_app_task_state(const Document& answer,
                                                              std::string_view device_id);

// Whether the lifetime log proves that the device agent and then the shell last stopped
// normally and neither started again: "update_reparse_refused" (a link),
// "update_normal_client_exit_evidence_required", "update_client_restarted_after_exit".
[[nodiscard]] std::optional<std::string> check_client_exit_evidence(
    const std::filesystem::path& data_dir);

// The JSON values of the text's lines in order; blank lines and lines that do not parse are
// skipped.
[[nodiscard]] std::vector<Document> parse_json_lines(std::string_view text);

}  // namespace kesu::launcher
