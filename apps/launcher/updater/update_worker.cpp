#include "launcher/updater/update_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/text.h"
#include "launcher/account/enrollment_seal.h"
#include "launcher/account/session_coordinator.h"
#include "launcher/control/control_api.h"
#include "launcher/control/shared_client.h"
#include "launcher/ipc/reopen_socket.h"
#include "launcher/updater/update_failure.h"
#include "launcher/updater/update_install.h"
#include "launcher/updater/update_manifest.h"
#include "launcher/updater/update_notice.h"
#include "platform/linux/detached_process.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

extern char** environ;  // the launcher's environment, handed on to the worker

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalFailure = "update_local_file_operation_failed";
constexpr std::string_view kEvidenceRequired = "update_normal_client_exit_evidence_required";
constexpr std::string_view kStatusUnavailable = "update_original_status_unavailable";
constexpr std::string_view kTaskRuns = "update_end_current_task_normally_first";

std::int64_t unix_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds > 0 ? seconds : 0;
}

// Copies the executable into the folder as `name`, with the source's permission bits, through
// the atomic writer: a start killed half-way leaves no partial copy to be run.
bool copy_executable(const fs::path& from, const fs::path& folder, std::string_view name) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return false;
  // The umask does not get a say in the copy's bits; no set-id bit is carried over.
  auto out = base::atomic_file::PendingFile::create(dir.get(), name, st.st_mode & 0777);
  if (!out) return false;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!out->write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
  // A scratch copy: a crash may lose it, the next start makes another.
  return out->commit(base::atomic_file::Durability::unflushed).has_value();
}

// The launcher's environment with the two update variables replaced.
std::vector<std::string> worker_environment(const fs::path& target, bool background) {
  std::vector<std::string> env;
  const auto is = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (is(entry, kUpdateTargetVariable) || is(entry, kUpdateBackgroundVariable)) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kUpdateTargetVariable) + "=" + target.native());
  if (background) env.push_back(std::string(kUpdateBackgroundVariable) + "=1");
  return env;
}

bool is_true(const Document* value) {
  return value && value->is_boolean() && value->get<bool>();
}
bool is_false(const Document* value) {
  return value && value->is_boolean() && !value->get<bool>();
}

std::optional<std::string_view> operation_of(const Document& value) {
  return value.is_object() ? find_text_member(value, "operation") : std::nullopt;
}

// The last stop event of one child must be normal, and no child may have started after it.
std::optional<std::string> stop_evidence(const std::vector<Document>& events,
                                         std::string_view stop) {
  auto last = std::find_if(events.rbegin(), events.rend(),
                           [&](const Document& e) { return operation_of(e) == stop; });
  if (last == events.rend()) return std::string(kEvidenceRequired);
  const Document& event = *last;
  const bool normal =
      find_text_member(event, "schema") == kLifetimeSchema &&
      is_true(find_member(event, "terminated")) && is_false(find_member(event, "forced")) &&
      is_true(find_member(event, "normal")) && int64_of(find_member(event, "exit_code")) == 0;
  if (!normal) return std::string(kEvidenceRequired);
  for (auto later = last.base(); later != events.end(); ++later) {
    const auto operation = operation_of(*later);
    if (operation == "shell_started" || operation == "device_started") {
      return std::string("update_client_restarted_after_exit");
    }
  }
  return std::nullopt;
}

}  // namespace

void prune_worker_folders(const fs::path& cache) {
  struct Candidate {
    fs::path path;
    struct timespec modified;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!base::text::is_valid_utf8(name) || name.size() <= 6 ||
        !name.starts_with(kWorkerFolderPrefix)) {
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_mtim.tv_sec <= now.tv_sec &&
        now.tv_sec - st.st_mtim.tv_sec >= kWorkerFolderMaxAge.count()) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    } else {
      candidates.push_back({it->path(), st.st_mtim});
    }
  }
  if (candidates.size() <= kWorkerFoldersKept) return;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::pair(a.modified.tv_sec, a.modified.tv_nsec) <
           std::pair(b.modified.tv_sec, b.modified.tv_nsec);
  });
  for (std::size_t i = 0; i + kWorkerFoldersKept < candidates.size(); ++i) {
    std::error_code ignored;
    fs::remove_all(candidates[i].path, ignored);
  }
}

std::expected<void, std::string> start_update_worker(const fs::path& cache, const fs::path& target,
                                                     bool repair, bool background,
                                                     const WorkerStartOptions& options) {
  prune_worker_folders(cache);

  auto policy = options.load_policy ? options.load_policy() : load_update_policy();
  if (!policy) return std::unexpected(policy.error());
  if (!policy->enabled) {
    if (!background) {
      const auto installed = read_payload_version(target);
      (void)write_update_status(cache, "disabled", "update_channel_disabled", installed,
                                std::nullopt);
    }
    return {};
  }

  auto checked = check_update_target(target.native());
  if (!checked) return std::unexpected(checked.error());
  if (!ensure_owned_private_dir(cache)) return fail(kLocalFailure);

  fs::path executable;
  if (options.executable) {
    executable = *options.executable;
  } else {
    std::error_code ec;
    executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty()) return fail("update_entrypoint_changed");
  }

  const fs::path folder = cache / (std::string(kWorkerFolderPrefix) + std::to_string(unix_now()) +
                                   "-" + std::to_string(::getpid()));
  if (!ensure_owned_private_dir(folder)) return fail(kLocalFailure);
  const fs::path worker = folder / kUpdateWorkerName;
  if (!copy_executable(executable, folder, kUpdateWorkerName)) return fail(kLocalFailure);

  const auto argument = repair ? kRepairWorkerArgument : kWorkerArgument;
  const platform::linux_backend::DetachedStart start{
      .args = {std::string(argument)},
      .folder = folder.native(),
      .environment = worker_environment(*checked, background),
      .search_path = false,
      .streams = platform::linux_backend::DetachedStart::Streams::inherited};
  if (!platform::linux_backend::start_detached(worker.native(), start)) {
    return fail(kLocalFailure);
  }
  return {};
}

std::optional<std::string> check_original_session(const fs::path& data_dir) {
  const auto store = platform::folders::key_store();
  if (!store) return std::nullopt;  // no key store: no record can be opened
  const EnrollmentCodec codec(std::make_shared<platform::keychain::FileKeychain>(*store));
  return check_original_session(data_dir, codec.decode_step());
}

std::optional<std::string> check_original_session(const fs::path& data_dir,
                                                  const DecodeStep& unseal) {
  const auto state = read_private_file(data_dir / "enrollment.enc", unseal);
  if (!state || !state->is_object() || state->empty()) return std::nullopt;
  if (find_text_member(*state, "auth_state") != "active") return std::nullopt;
  const auto expires = int64_of(find_member(*state, "user_expires_at"));
  if (!expires || *expires <= unix_now()) return std::nullopt;
  if (is_true(find_member(*state, "registration_pending"))) return std::nullopt;

  const auto token = find_text_member(*state, "user_token");
  const auto endpoint = find_text_member(*state, "endpoint");
  if (!token || token->size() < 16 || token->size() > 8192 ||
      token->find_first_of("\r\n") != std::string_view::npos || !endpoint) {
    return std::string("update_original_session_invalid");
  }
  const auto device_id = non_pending_id(find_text_member(*state, "device_id"));
  if (!device_id) return std::nullopt;

  const auto base = base::url::Url::parse(*endpoint);
  if (!base || base->scheme() != "https") return std::string("update_original_tls_required");
  const auto url =
      base::url::Url::parse("/v1/app/status/" + control_path_segment(*device_id), *base);
  if (!url) return std::string(kStatusUnavailable);

  const auto client = shared_http_client();
  if (!client) return std::string("update_network_unavailable");
  HttpRequest request{.url = url->href(), .timeout = std::chrono::seconds(20)};
  base::SecretString authorization = base::SecretString::from("Bearer ");
  authorization.append(*token);
  request.headers.push_back({"Authorization", std::move(authorization)});
  request.max_body_bytes = kAppStatusLimit;
  const auto response = (*client)->send(request);
  if (!response) return std::string("update_network_unavailable");
  if (response->status == 409) return std::nullopt;
  if (response->status != 200) return std::string(kStatusUnavailable);
  if (response->body_error) return std::string("update_network_unavailable");
  if (response->body_too_large) return std::string("update_status_too_large");
  const auto answer = parse_document(response->body.view());
  if (!answer || !answer->is_object()) return std::string(kStatusUnavailable);
  return check_app_task_state(*answer, *device_id);
}

std::optional<std::string> check_app_task_state(const Document& answer,
                                                std::string_view device_id) {
  if (!answer.is_object() || find_text_member(answer, "device_id") != device_id) {
    return std::string(kStatusUnavailable);
  }
  const Document* projection = find_member(answer, "projection");
  if (projection && !projection->is_object()) projection = nullptr;
  std::optional<std::string_view> run_state, stage;
  bool truncated = is_true(find_member(answer, "output_truncated"));
  if (projection) {
    const Document* state = find_member(*projection, "run_state");
    if (!state) state = find_member(*projection, "state");
    if (state && state->is_string()) run_state = state->get_ref<const WipedText&>();
    stage = find_text_member(*projection, "request_stage");
    truncated = truncated || is_true(find_member(*projection, "output_truncated"));
  }
  static constexpr std::string_view kIdle[] = {"idle",     "failed",    "closed",   "stopped",
                                               "finished", "connected", "completed"};
  static constexpr std::string_view kBusyStages[] = {"streaming",
                                                     "requesting",
                                                     "retry_wait",
                                                     "tool_calling",
                                                     "waiting_reality",
                                                     "waiting_screen_settle",
                                                     "waiting_generation_slot",
                                                     "continued_on_user_message",
                                                     "continued_on_thread_message",
                                                     "continued_on_new_screen_area"};
  if (run_state && std::ranges::find(kIdle, *run_state) != std::end(kIdle)) return std::nullopt;
  if (run_state && (*run_state == "ready" || *run_state == "waiting")) {
    const bool busy = stage && std::ranges::find(kBusyStages, *stage) != std::end(kBusyStages);
    if (!busy && !truncated) return std::nullopt;
  }
  return std::string(kTaskRuns);
}

std::optional<std::string> check_client_exit_evidence(const fs::path& data_dir) {
  const fs::path path = data_dir / kLifetimeLogName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::string("update_reparse_refused");
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::string(kEvidenceRequired);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool tail = size > kLifetimeLogTail;
  if (tail && ::lseek(fd.get(), static_cast<off_t>(size - kLifetimeLogTail), SEEK_SET) < 0) {
    return std::string(kEvidenceRequired);
  }
  std::string text(tail ? kLifetimeLogTail : static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(kEvidenceRequired);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::string_view view(text);
  if (tail) {
    const auto newline = view.find('\n');
    view = newline == std::string_view::npos ? std::string_view() : view.substr(newline + 1);
  }
  const auto events = parse_json_lines(base::text::decode_utf8_lossy(view));
  if (auto device = stop_evidence(events, "device_stop_settled")) return device;
  return stop_evidence(events, "shell_stop_settled");
}

std::vector<Document> parse_json_lines(std::string_view text) {
  std::vector<Document> values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (base::text::trim(line).empty()) continue;
    if (auto value = parse_document(line)) values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace kesu::launcher
