// The update worker's start and its gates: the pruning of old worker folders, what a start
// hands the worker, the task states of the control plane's answer, the enrollment record's
// local checks and the lifetime log's exit evidence.
#include "launcher/updater/update_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/files/tests/scratch_dir.h"
#include "launcher/updater/update_notice.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using testing::mode_of;
using testing::names_in;
using testing::read_bytes;
using testing::ScratchDir;

void age(const fs::path& path, std::int64_t seconds) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const struct timespec times[2] = {{now - seconds, 0}, {now - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PruneWorkerFolders, RemovesTheOldOnesAndKeepsTheTwoNewest) {
  ScratchDir dir;
  for (const auto& [name, seconds] : std::vector<std::pair<std::string, int>>{
           {"runner-1-1", 1}, {"runner-2-1", 2}, {"runner-3-1", 3}, {"runner-700-1", 700}}) {
    fs::create_directory(dir / name);
    dir.write(name + "/VaxoUpdateWorker", "x");
    age(dir / name, seconds);
  }
  fs::create_directory(dir / "runner");     // too short a name
  fs::create_directory(dir / "other-700");  // not a worker folder
  age(dir / "runner", 700);
  age(dir / "other-700", 700);
  fs::create_directory_symlink(dir / "other-700", dir / "runner-link");
  age(dir / "runner-link", 900);
  prune_worker_folders(dir.root());
  EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"other-700", "runner", "runner-1-1",
                                                            "runner-2-1", "runner-link"}));
}

TEST(PruneWorkerFolders, AFolderFromTheFutureAndOneNamedOnlyThePrefixAreCandidates) {
  ScratchDir dir;
  fs::create_directory(dir / "runner-");
  fs::create_directory(dir / "runner-future");
  fs::create_directory(dir / "runner-old");
  age(dir / "runner-", 5);
  age(dir / "runner-future", -3600);
  age(dir / "runner-old", 10);
  prune_worker_folders(dir.root());
  EXPECT_EQ(names_in(dir.root()), (std::vector<std::string>{"runner-", "runner-future"}));
}

// A bundle that passes the target check.
fs::path make_bundle(const ScratchDir& dir) {
  const fs::path bundle = dir / "Applications/VAXO.app";
  dir.write("Applications/VAXO.app/Contents/MacOS/VaxoLauncher", "#!/bin/sh\n");
  return bundle;
}

PolicyLoader policy(bool enabled) {
  return [enabled]() -> std::expected<UpdatePolicy, std::string> {
    UpdatePolicy p;
    p.enabled = enabled;
    return p;
  };
}

TEST(StartUpdateWorker, ADisabledPolicyWritesTheNoticeOnlyInTheForeground) {
  ScratchDir dir;
  const fs::path bundle = make_bundle(dir);
  const fs::path cache = dir / "cache";
  ASSERT_TRUE(start_update_worker(cache, bundle, false, true,
                                  {.load_policy = policy(false), .executable = {}}));
  EXPECT_FALSE(fs::exists(cache));
  ASSERT_TRUE(start_update_worker(cache, bundle, false, false,
                                  {.load_policy = policy(false), .executable = {}}));
  const auto notice = read_update_status(cache / kUpdateNoticeFile);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->status, "disabled");
  EXPECT_EQ(notice->reason, "update_channel_disabled");
  EXPECT_EQ(names_in(cache), std::vector<std::string>{"update-status.json"});
}

TEST(StartUpdateWorker, StartsACopyInItsFolderWithTheTargetAndWithoutABackgroundLeak) {
  ScratchDir dir;
  const fs::path bundle = make_bundle(dir);
  const fs::path cache = dir / "cache";
  const fs::path record = dir / "record";
  const fs::path program = dir.write("program",
                                     "#!/bin/sh\n{ echo \"$0|$#|$1|$(pwd)|$KESU_UPDATE_TARGET_APP|"
                                     "${KESU_UPDATE_BACKGROUND-unset}\"; } >" +
                                         record.native() + ".new && mv " + record.native() +
                                         ".new " + record.native() + "\n");
  ::chmod(program.c_str(), 0751);
  ::setenv("KESU_UPDATE_BACKGROUND", "1", 1);
  const auto started = start_update_worker(cache, bundle.native() + "/", true, false,
                                           {.load_policy = policy(true), .executable = program});
  ::unsetenv("KESU_UPDATE_BACKGROUND");
  ASSERT_TRUE(started) << started.error();
  for (int i = 0; i < 200 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto names = names_in(cache);
  ASSERT_EQ(names.size(), 1u);
  const fs::path folder = cache / names[0];
  EXPECT_EQ(names[0], "runner-" + names[0].substr(7, names[0].find('-', 7) - 7) + "-" +
                          std::to_string(::getpid()));
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "VaxoUpdateWorker"), 0751u);
  EXPECT_EQ(read_bytes(folder / "VaxoUpdateWorker"), read_bytes(program));
  EXPECT_EQ(read_bytes(record), (folder / "VaxoUpdateWorker").native() +
                                    "|1|--repair-update-worker|" + folder.native() + "|" +
                                    bundle.native() + "|unset\n");
}

TEST(StartUpdateWorker, ReportsTheTargetCheckAndAFailedCopy) {
  ScratchDir dir;
  const fs::path bundle = make_bundle(dir);
  EXPECT_EQ(start_update_worker(dir / "cache", dir / "nowhere.app", false, false,
                                {.load_policy = policy(true), .executable = {}})
                .error(),
            "update_entrypoint_changed");
  EXPECT_EQ(start_update_worker(dir / "cache", bundle, false, false,
                                {.load_policy = policy(true), .executable = dir / "missing"})
                .error(),
            "update_local_file_operation_failed");
  // A link among the cache's entries makes it no private folder.
  fs::create_directory_symlink(dir.root(), dir / "cache/runner-link");
  EXPECT_EQ(start_update_worker(dir / "cache", bundle, false, false,
                                {.load_policy = policy(true), .executable = bundle})
                .error(),
            "update_local_file_operation_failed");
}

Document answer_of(std::string_view json) {
  return parse_document(json).value();
}

TEST(CheckAppTaskState, DecidesByRunStateStageAndTruncation) {
  constexpr std::string_view busy = "update_end_current_task_normally_first";
  constexpr std::string_view unavailable = "update_original_status_unavailable";
  const struct {
    std::string_view answer;
    std::optional<std::string_view> reason;
  } cases[] = {
      {R"({"device_id":"d1","projection":{"run_state":"idle"}})", nullopt},
      {R"({"device_id":"d1","projection":{"run_state":"completed","request_stage":"streaming"}})",
       nullopt},
      {R"({"device_id":"d1","projection":{"state":"stopped"}})", nullopt},
      {R"({"device_id":"d1","projection":{"run_state":"ready","request_stage":"tool_calling"}})",
       busy},
      {R"({"device_id":"d1","projection":{"run_state":"ready","request_stage":"idle_wait"}})",
       nullopt},
      {R"({"device_id":"d1","projection":{"run_state":"waiting"},"output_truncated":true})", busy},
      {R"({"device_id":"d1","projection":{"run_state":"ready","output_truncated":true}})", busy},
      {R"({"device_id":"d1","projection":{"run_state":"thinking"}})", busy},
      {R"({"device_id":"d1","projection":{"run_state":7,"state":"idle"}})", busy},
      {R"({"device_id":"d1","projection":{"state":"idle","run_state":null}})", busy},
      {R"({"device_id":"d1","projection":"idle"})", busy},
      {R"({"device_id":"d1"})", busy},
      {R"({"device_id":"d2","projection":{"run_state":"idle"}})", unavailable},
      {R"({"projection":{"run_state":"idle"}})", unavailable},
      {R"({})", unavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_app_task_state(answer_of(c.answer), "d1"), c.reason) << c.answer;
  }
}

TEST(ParseJsonLines, SkipsBlankAndBrokenLinesAndAcceptsCarriageReturns) {
  const auto values = parse_json_lines("{\"a\":1}\r\n\n   \nnot json\n[2]\n{\"b\":\n3");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["a"], 1);
  EXPECT_EQ(values[1][0], 2);
  EXPECT_EQ(values[2], 3);
}

std::string stop(std::string_view operation, std::string_view exit_code = "0",
                 std::string_view normal = "true") {
  return "{\"crash_record_exists\":null,\"exit_code\":" + std::string(exit_code) +
         ",\"forced\":false,\"normal\":" + std::string(normal) + ",\"operation\":\"" +
         std::string(operation) +
         "\",\"pid\":12,\"reason\":null,\"schema\":\"vaxo.client-lifetime.v1\",\"terminated\":"
         "true,\"utc\":\"2024-05-01T08:00:00Z\"}\n";
}
std::string started(std::string_view operation) {
  return "{\"operation\":\"" + std::string(operation) +
         "\",\"schema\":\"vaxo.client-lifetime.v1\"}\n";
}

TEST(CheckClientExitEvidence, NeedsTheLastStopOfEachChildNormalAndNoStartAfterIt) {
  constexpr std::string_view required = "update_normal_client_exit_evidence_required";
  constexpr std::string_view restarted = "update_client_restarted_after_exit";
  const std::string device = stop("device_stop_settled");
  const std::string shell = stop("shell_stop_settled");
  const struct {
    std::string log;
    std::optional<std::string_view> reason;
  } cases[] = {
      {started("device_started") + device + "garbage\n\n" + shell, nullopt},
      {shell + device, nullopt},
      {device + stop("device_stop_settled", "23", "false") + shell, required},
      {stop("device_stop_settled", "23", "false") + device + shell, nullopt},
      {device + shell + started("shell_started"), restarted},
      {device + started("device_started") + shell, restarted},
      {device, required},
      {shell, required},
      {stop("device_stop_settled", "0.0") + shell, required},
      {stop("device_stop_settled", "null") + shell, required},
      {device + stop("shell_stop_settled", "0", "null"), required},
      {"", required},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write(std::string(kLifetimeLogName), c.log);
    EXPECT_EQ(check_client_exit_evidence(dir.root()), c.reason) << c.log;
  }
}

TEST(CheckClientExitEvidence, RefusesALinkAndReadsOnlyTheTailOfALongLog) {
  ScratchDir dir;
  EXPECT_EQ(check_client_exit_evidence(dir.root()), "update_normal_client_exit_evidence_required");
  dir.write("real.jsonl", stop("device_stop_settled") + stop("shell_stop_settled"));
  fs::create_symlink(dir / "real.jsonl", dir / kLifetimeLogName);
  EXPECT_EQ(check_client_exit_evidence(dir.root()), "update_reparse_refused");
  fs::remove(dir / kLifetimeLogName);
  fs::create_directory(dir / kLifetimeLogName);
  EXPECT_EQ(check_client_exit_evidence(dir.root()), "update_normal_client_exit_evidence_required");
  fs::remove(dir / kLifetimeLogName);

  // A clean stop of each child, then padding that pushes them out of the last 256 KiB: only an
  // unclean stop, cut in half at the tail's start, would remain, and a cut line is dropped.
  const std::string unclean = stop("device_stop_settled", "23", "false");
  std::string log = stop("device_stop_settled") + stop("shell_stop_settled");
  std::string tail = unclean.substr(unclean.size() / 2) + stop("shell_stop_settled");
  while (tail.size() < kLifetimeLogTail) tail.insert(tail.size(), started("device_connected"));
  dir.write(std::string(kLifetimeLogName), log + unclean.substr(0, unclean.size() / 2) + tail);
  EXPECT_EQ(check_client_exit_evidence(dir.root()), "update_normal_client_exit_evidence_required");
  dir.write(std::string(kLifetimeLogName), log + std::string(kLifetimeLogTail, '\n'));
  EXPECT_EQ(check_client_exit_evidence(dir.root()), "update_normal_client_exit_evidence_required");
  dir.write(std::string(kLifetimeLogName), std::string(kLifetimeLogTail, '\n') + log);
  EXPECT_EQ(check_client_exit_evidence(dir.root()), nullopt);
}

TEST(CheckOriginalSession, LocalStateDecidesBeforeAnyRequest) {
  const std::string future = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() +
                                            3600);
  const std::string token = "t0123456789abcdef";  // 17 bytes
  const auto record = [&](std::string_view members) {
    return "{\"auth_state\":\"active\",\"user_expires_at\":" + future + ",\"user_token\":\"" +
           token + "\",\"endpoint\":\"http://127.0.0.1:9/\",\"device_id\":\"d1\"" +
           std::string(members) + "}";
  };
  const struct {
    std::string record;
    std::optional<std::string_view> reason;
  } cases[] = {
      {record(""), "update_original_tls_required"},
      {record(",\"endpoint\":\"not a url\""), "update_original_tls_required"},
      {record(",\"user_token\":\"t0123456789abcd\""), "update_original_session_invalid"},
      {record(",\"user_token\":\"t0123456789abcde\\n\""), "update_original_session_invalid"},
      {record(",\"endpoint\":7"), "update_original_session_invalid"},
      {record(",\"auth_state\":\"login_required\""), nullopt},
      {record(",\"user_expires_at\":1"), nullopt},
      {record(",\"user_expires_at\":" + future + ".5"), nullopt},
      {record(",\"registration_pending\":true"), nullopt},
      {record(",\"device_id\":\"pending-d1\""), nullopt},
      {record(",\"device_id\":\"  \""), nullopt},
      {"{}", nullopt},
      {"[]", nullopt},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("enrollment.enc", c.record);
    EXPECT_EQ(check_original_session(dir.root(), stored_in_clear), c.reason) << c.record;
  }
  ScratchDir none;
  EXPECT_EQ(check_original_session(none.root(), stored_in_clear), nullopt);
}

}  // namespace
}  // namespace kesu::launcher
