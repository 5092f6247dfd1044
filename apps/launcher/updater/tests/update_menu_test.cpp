// The update state the menu shows and the session's update hooks, on real notice files, a real
// bundle manifest and a real subscriber socket.
#include "launcher/updater/update_menu.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "base/testing/scratch_dir.h"
#include "base/text.h"
#include "launcher/app/main_thread.h"
#include "platform/main_queue.h"
#include "platform/sim/sim.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::ScratchDir;

TEST(UpdateStatusLabel, ByStatusAndForFailuresByTheExactReason) {
  const struct {
    std::string_view status;
    std::optional<std::string_view> reason;
    std::string_view label;
  } cases[] = {
      {"busy", std::nullopt, "已有检查进行中"},
      {"ready", "update_cancelled", "已校验，尚未安装"},  // only failures look at the reason
      {"started", std::nullopt, "检查中"},
      {"checking", std::nullopt, "检查中"},
      {"current", std::nullopt, "已是最新"},
      {"blocked", std::nullopt, "无法检查更新"},
      {"disabled", "update_channel_disabled", "未启用在线更新"},
      {"available", "update_end_current_task_normally_first", "准备下载，尚未安装"},
      {"downloading", std::nullopt, "下载中，尚未安装"},
      {"failed", "update_cancelled", "已取消"},
      {"failed", "update_network_unavailable", "网络中断，未安装"},
      {"failed", "update_http_status_failure", "服务器返回错误，未安装"},
      {"failed", "update_original_status_unavailable", "服务器响应异常，未安装"},
      {"failed", "update_manifest_signature_invalid", "签名校验失败，未安装"},
      {"failed", "update_rsa_key_size_invalid", "签名校验失败，未安装"},
      {"failed", "update_range_response_invalid", "安装包校验失败，未安装"},
      {"failed", "update_client_reopen_failed", "更新后未能启动"},
      {"failed", "update_operation_unconfirmed_preserve_no_retry", "结果未确认"},
      {"failed", "update_origin_or_path_refused", "更新未完成"},
      {"failed", "update_cancelled_", "更新未完成"},  // exact texts only
      {"failed", std::nullopt, "更新未完成"},
      {"Failed", "update_cancelled", "检查未启动"},
      {"", std::nullopt, "检查未启动"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_status_label(c.status, c.reason), c.label)
        << c.status << " " << c.reason.value_or("(none)");
  }
}

TEST(ShortenedUpdateText, SixtyThreeCharactersStayWholeSixtyFourAreCut) {
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  EXPECT_EQ(shortened_update_text(repeat("更", 63)), repeat("更", 63));
  EXPECT_EQ(shortened_update_text(repeat("更", 64)), repeat("更", 60) + "…");
  // Characters, not bytes: 64 ASCII letters are cut the same way.
  EXPECT_EQ(shortened_update_text(repeat("a", 64)), repeat("a", 60) + "…");
  const std::string mixed = "当前 0.4.32，可更新到 0.4.33：" + repeat("下", 42);
  ASSERT_EQ(base::text::count_scalars(mixed), 64u);
  EXPECT_EQ(shortened_update_text(mixed), std::string(base::text::first_scalars(mixed, 60)) + "…");
}

// A bundle of version 0.4.32 (one the worker's target check accepts), its update cache and a
// supervisor with no children.
class UpdateMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("VAXO.app/Contents/MacOS/VaxoLauncher", "#!/bin/sh\n");
    dir_.write("VAXO.app/Contents/Resources/payload-manifest.json",
               R"({"enrollment_state_name":"VaxoTernovaClientCandidate",)"
               R"("product_variant":"ternova_candidate","version":"0.4.32"})");
    paths_.data_dir = dir_ / "data";
    paths_.update_cache = dir_ / "cache";
    fs::create_directories(paths_.data_dir);
    fs::create_directories(paths_.update_cache);
    sources_ = {
        dir_ / "VAXO.app", paths_.update_cache, Supervisor::create(paths_, nullptr, nullptr),
        std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  }

  [[nodiscard]] fs::path notice_file() const { return paths_.update_cache / kUpdateNoticeFile; }

  void write_notice(std::string_view status, std::string_view reason, std::string_view version) {
    dir_.write("cache/update-status.json",
               R"({"schema":"vaxo.client-update-notice.v1","status":")" + std::string(status) +
                   R"(","reason":)" + std::string(reason) + R"(,"version":)" +
                   std::string(version) +
                   R"(,"update_text":"x","checked_utc":"2026-01-01T00:00:00Z"})");
  }

  ScratchDir dir_;
  LauncherPaths paths_;
  UpdateMenuSources sources_;
};

TEST_F(UpdateMenu, TheNoticeGivesTheTextAndIsDeletedOnceTheInstalledVersionReachedIt) {
  const struct {
    std::string_view status, reason, version;
    std::optional<std::string> tooltip;  // none: the notice is gone
    bool cancellable;
  } cases[] = {
      {"current", "null", "null", "当前 0.4.32：已是最新", false},
      {"checking", "null", "null", "当前 0.4.32：检查中", true},
      {"downloading", "null", R"("0.4.33")", "当前 0.4.32，可更新到 0.4.33：下载中，尚未安装",
       true},
      {"available", "null", R"("1.0.0")", "当前 0.4.32，可更新到 1.0.0：准备下载，尚未安装", false},
      {"failed", R"("update_cancelled")", "null", "当前 0.4.32：已取消", false},
      {"failed", R"("update_origin_or_path_refused")", R"("0.4.33")",
       "当前 0.4.32，可更新到 0.4.33：更新未完成", false},
      {"downloading", "null", R"("0.4.32")", std::nullopt, false},        // equal: deleted
      {"ready", "null", R"("0.4.9")", std::nullopt, false},               // lower: deleted
      {"downloading", "null", R"("00.004.00032")", std::nullopt, false},  // by number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::string(c.version));
    write_notice(c.status, c.reason, c.version);
    const StatusMenuState state = compute_update_menu_state(sources_);
    EXPECT_EQ(state.tooltip, c.tooltip);
    EXPECT_EQ(state.update_cancellable, c.cancellable);
    EXPECT_EQ(fs::exists(notice_file()), c.tooltip.has_value());
    EXPECT_FALSE(state.remove || state.device_running || state.update_required || state.busy);
  }
}

TEST_F(UpdateMenu, ANoticeWhoseVersionCannotBeComparedIsKept) {
  // A version the reader refuses makes the whole notice unreadable: nothing shows, nothing goes.
  write_notice("downloading", "null", R"("0.4")");
  EXPECT_EQ(compute_update_menu_state(sources_).tooltip, std::nullopt);
  EXPECT_TRUE(fs::exists(notice_file()));
  // An installed version that is unknown compares with nothing.
  write_notice("downloading", "null", R"("0.4.30")");
  sources_.app_dir = dir_ / "missing.app";
  EXPECT_EQ(compute_update_menu_state(sources_).tooltip,
            "当前 版本未知，可更新到 0.4.30：下载中，尚未安装");
  EXPECT_TRUE(fs::exists(notice_file()));
}

TEST_F(UpdateMenu, TheFlagsComeFromTheSharedValues) {
  sources_.update_required->store(true);
  sources_.busy->store(true);
  const StatusMenuState state = compute_update_menu_state(sources_);
  EXPECT_TRUE(state.update_required);
  EXPECT_TRUE(state.busy);
  EXPECT_EQ(state.tooltip, std::nullopt);
}

TEST_F(UpdateMenu, ARefreshRebuildsTheItemOnTheMainThread) {
  const fs::path log = dir_ / "status.jsonl";
  auto scenario = platform::sim::read_scenario(
      R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"status_log":")" +
      log.string() + "\"}");
  ASSERT_TRUE(scenario.has_value()) << scenario.error();
  ASSERT_TRUE(platform::sim::use(*scenario).has_value());
  write_notice("current", "null", "null");
  std::thread([this] {
    refresh_update_menu(sources_);
    main_thread_hop([] { platform::main_queue::stop(); });
  }).join();
  EXPECT_FALSE(fs::exists(log));  // nothing before the main thread runs the rebuild
  run_application();
  EXPECT_NE(testing::read_bytes(log).find(R"("tooltip":"当前 0.4.32：已是最新"})"),
            std::string::npos);
}

TEST_F(UpdateMenu, CancellingWritesTheNoticeTheNextRefreshShows) {
  EXPECT_EQ(hook_cancel_update(paths_), "failed");
  const auto notice = hook_read_update_status(paths_.update_cache);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->status, "failed");
  EXPECT_EQ(notice->reason, "update_cancelled");
  EXPECT_EQ(notice->version, std::nullopt);
  EXPECT_EQ(compute_update_menu_state(sources_).tooltip, "当前 0.4.32：已取消");
  EXPECT_EQ(hook_installed_version(sources_.app_dir), "0.4.32");
  EXPECT_EQ(hook_installed_version(dir_ / "missing.app"), std::nullopt);
}

PolicyLoader policy(std::expected<bool, std::string> enabled) {
  return [enabled]() -> std::expected<UpdatePolicy, std::string> {
    if (!enabled) return std::unexpected(enabled.error());
    UpdatePolicy p;
    p.enabled = *enabled;
    return p;
  };
}

TEST_F(UpdateMenu, CheckingAnswersByThePolicyAndTellsTheShell) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd shell(pair[1]);
  SessionSubscribers subscribers;
  subscribers.register_subscriber(base::UniqueFd(pair[0]));
  const auto events = [&] {
    std::string seen;
    char buffer[256];
    for (ssize_t n; (n = ::recv(shell.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
  };
  const std::string update_notice =
      std::string("\x19\x00\x00\x00", 4) + R"({"event":"update_notice"})";

  // No usable policy: nothing written, nobody told.
  EXPECT_EQ(hook_check_update(paths_, sources_.app_dir, subscribers,
                              {.load_policy = policy(std::unexpected("update_policy_invalid")),
                               .executable = {}}),
            "failed");
  EXPECT_TRUE(names_in(paths_.update_cache).empty());
  EXPECT_EQ(events(), "");

  // Disabled: the notice, the event, no worker.
  EXPECT_EQ(hook_check_update(paths_, sources_.app_dir, subscribers,
                              {.load_policy = policy(false), .executable = {}}),
            "disabled");
  const auto notice = hook_read_update_status(paths_.update_cache);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->status, "disabled");
  EXPECT_EQ(notice->reason, "update_channel_disabled");
  EXPECT_EQ(notice->version, std::nullopt);
  EXPECT_EQ(names_in(paths_.update_cache), std::vector<std::string>{"update-status.json"});
  EXPECT_EQ(events(), update_notice);
  EXPECT_EQ(compute_update_menu_state(sources_).tooltip, "当前 0.4.32：未启用在线更新");

  // Enabled, but the worker cannot start (no program to copy): "failed", the shell told all the
  // same.
  EXPECT_EQ(hook_check_update(paths_, sources_.app_dir, subscribers,
                              {.load_policy = policy(true), .executable = dir_ / "missing"}),
            "failed");
  EXPECT_EQ(events(), update_notice);
}

}  // namespace
}  // namespace kesu::launcher
