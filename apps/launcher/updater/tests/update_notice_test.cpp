// The update notice: what is written for each status, what reading accepts, and the sentences.
#include "launcher/updater/update_notice.h"

#include <gtest/gtest.h>

#include "launcher/anchors.h"
#include "launcher/files/tests/scratch_dir.h"
#include "launcher/updater/update_text.h"

namespace kesu::launcher {
namespace {

using std::nullopt;
using testing::mode_of;
using testing::read_bytes;
using testing::ScratchDir;
using Opt = std::optional<std::string_view>;

TEST(WriteUpdateStatus, WritesTheSixMembersInOrderIntoAPrivateCache) {
  ScratchDir dir;
  const auto cache = dir / "VaxoTernovaUpdateCandidate";
  auto record = write_update_status(cache, "downloading", nullopt, "0.4.32", "0.4.33");
  ASSERT_TRUE(record) << record.error();
  const std::string text = read_bytes(cache / kUpdateNoticeFile);
  EXPECT_EQ(text,
            R"({"schema":"vaxo.client-update-notice.v1","status":"downloading","reason":null,)"
            R"("version":"0.4.33","update_text":"当前 0.4.32，可更新到 0.4.33，正在下载更新包，)"
            R"(尚未安装；如果中断，下次检查会继续并尝试续传已下载部分。","checked_utc":")" +
                record->checked_utc + "\"}");
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(cache / kUpdateNoticeFile), 0600u);
  EXPECT_EQ(read_update_status(cache / kUpdateNoticeFile), record);
  EXPECT_TRUE(record->checked_utc.starts_with("20") && record->checked_utc.ends_with("Z"));
}

TEST(WriteUpdateStatus, ReplacesWhatCannotBeWrittenAsGiven) {
  struct Case {
    const char* status;
    Opt reason, installed, offered;
    const char* written_status;
    std::optional<std::string> written_reason, written_version;
    const char* text;
  } cases[] = {
      {"done", "update_cancelled", "0.4.32", nullopt, "failed", "update_operation_unconfirmed",
       nullopt, "当前 0.4.32；无法确认更新是否完成，请核对当前版本和诊断日志。"},
      {"failed", "UPDATE_CANCELLED", "0.4.32", nullopt, "failed", "update_operation_unconfirmed",
       nullopt, "当前 0.4.32；无法确认更新是否完成，请核对当前版本和诊断日志。"},
      {"failed", nullopt, nullopt, nullopt, "failed", "update_operation_unconfirmed", nullopt,
       "当前 版本未知；无法确认更新是否完成，请核对当前版本和诊断日志。"},
      {"available", "update_end_current_task_normally_first", "0.4.32", nullopt, "available",
       "update_end_current_task_normally_first", nullopt,
       "当前 0.4.32；请等当前任务结束后再安装更新。更新未安装。"},
      {"current", nullopt, "0.4.33", "0.4.33", "current", nullopt, nullopt,
       "当前 0.4.33，已是最新版本。"},
      {"available", nullopt, "0.4.32", "1.2", "available", nullopt, nullopt,
       "当前 0.4.32，正在准备下载更新，尚未安装。"},
      {"available", nullopt, "0.4.32", "1.2.3-beta", "available", nullopt, nullopt,
       "当前 0.4.32，正在准备下载更新，尚未安装。"},
      {"ready", nullopt, "0.4.32", "1000.0.0", "ready", nullopt, nullopt,
       "当前 0.4.32，更新包已下载并通过校验，可安装，尚未安装。"},
      {"available", nullopt, "0.4.32", "01.002.00003", "available", nullopt, "01.002.00003",
       "当前 0.4.32，可更新到 01.002.00003，发现可更新版本，正在准备下载，尚未安装。"},
      // The reason of any other status is written as given.
      {"busy", "update_whatever", nullopt, nullopt, "busy", "update_whatever", nullopt,
       "当前 版本未知，已有更新检查正在进行。"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    auto record = write_update_status(dir.root(), c.status, c.reason, c.installed, c.offered);
    ASSERT_TRUE(record) << c.status;
    EXPECT_EQ(record->status, c.written_status) << c.status;
    EXPECT_EQ(record->reason, c.written_reason) << c.status;
    EXPECT_EQ(record->version, c.written_version) << c.status;
    EXPECT_EQ(record->update_text, c.text) << c.status;
    EXPECT_EQ(read_bytes(dir / kUpdateNoticeFile), *encode_update_notice(*record));
  }
}

TEST(WriteUpdateStatus, FailsOnlyOnTheFolderTheFileOrText) {
  ScratchDir dir;
  dir.write("file", "x");
  std::filesystem::create_directory(dir / "linked");
  std::filesystem::create_symlink("/tmp", dir / "linked/escape");
  std::filesystem::create_directory(dir / "cache");
  std::filesystem::create_directory(dir / "cache" / kUpdateNoticeFile);
  EXPECT_EQ(write_update_status(dir / "file", "busy", nullopt, nullopt, nullopt).error(),
            "update_local_file_operation_failed");
  EXPECT_EQ(write_update_status(dir / "linked", "busy", nullopt, nullopt, nullopt).error(),
            "update_local_file_operation_failed");
  EXPECT_EQ(write_update_status(dir / "cache", "busy", nullopt, nullopt, nullopt).error(),
            "update_local_file_operation_failed");
  EXPECT_EQ(write_update_status(dir.root(), "busy", "update_\xff", nullopt, nullopt).error(),
            "update_local_validation_failed");
}

std::string notice(std::string_view members) {
  return R"({"schema":"vaxo.client-update-notice.v1","status":"ready",)" + std::string(members) +
         "}";
}

TEST(ReadUpdateStatus, AcceptsOnlyAValidNoticeOfAtMost4096Bytes) {
  const std::string tail = R"("update_text":"t","checked_utc":"c")";
  const std::string valid = notice(R"("reason":null,"version":"0.4.33",)" + tail);
  // A valid notice of exactly `size` bytes (padded with white space inside the object).
  auto padded = [&](std::size_t size) {
    return valid.substr(0, valid.size() - 1) + std::string(size - valid.size(), ' ') + "}";
  };
  const std::string text_1024(1024, 'x');
  struct Case {
    std::string file;
    bool accepted;
  } cases[] = {
      {valid, true},
      {padded(4096), true},
      {padded(4097), false},
      {notice(tail), true},  // reason and version missing: null
      {notice(R"("reason":"update_cancelled","extra":{"x":[1]},)" + tail), true},
      {notice(R"("reason":"failed",)" + tail), false},
      {notice(R"("version":"1.2",)" + tail), false},
      {notice(R"("status":"ready",)" + tail), false},  // repeated member
      {notice(R"("update_text":")" + text_1024 + R"(","checked_utc":"c")"), true},
      {notice(R"("update_text":"x)" + text_1024 + R"(","checked_utc":"c")"), false},
      {notice(R"("update_text":"","checked_utc":"c")"), false},
      {notice(R"("update_text":"a\u0085b","checked_utc":"c")"), false},
      {notice(R"("update_text":"a\tb","checked_utc":"c")"), false},
      {notice(R"("update_text":"t","checked_utc":"")"), false},
      {notice(R"("update_text":"t","checked_utc":")" + std::string(65, '1') + "\""), false},
      {notice(R"("update_text":"t")"), false},
      {R"({"schema":"vaxo.client-update-notice.v2","status":"ready",)" + tail + "}", false},
      {R"({"schema":"vaxo.client-update-notice.v1","status":"done",)" + tail + "}", false},
      {R"(["vaxo.client-update-notice.v1","ready",null,null,"t","c"])", true},
      {R"(["vaxo.client-update-notice.v1","ready",null,"t","c"])", false},
      {R"(["vaxo.client-update-notice.v1","ready",null,null,"t","c",1])", false},
      {valid + " \n", true},
      {valid + "x", false},
      {"\xEF\xBB\xBF" + valid, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const auto file = dir.write("update-status.json", c.file);
    EXPECT_EQ(read_update_status(file).has_value(), c.accepted) << c.file;
  }
  const auto read = [](const std::string& text) {
    ScratchDir dir;
    return read_update_status(dir.write("n", text));
  };
  EXPECT_EQ(read(notice(tail))->reason, nullopt);
  EXPECT_EQ(read(valid)->version, "0.4.33");

  ScratchDir dir;
  std::filesystem::create_symlink(dir.write("real", valid), dir / "link");
  EXPECT_EQ(read_update_status(dir / "link"), nullopt);
  EXPECT_EQ(read_update_status(dir / "missing"), nullopt);
  EXPECT_EQ(read_update_status(dir.root()), nullopt);
}

TEST(UpdateText, VersionRuleAndTriples) {
  for (const char* good : {"0.4.32", "01.002.00003", "999.999.99999", "0.0.0"}) {
    EXPECT_TRUE(is_version_text(good)) << good;
  }
  for (const char* bad : {"1.2", "1.2.3-beta", "1000.0.0", "1.1000.0", "1.1.100000", "1..2",
                          "+1.2.3", "1.2.3.", ".1.2", "1.2.3.4", "", "a.b.c", " 1.2.3"}) {
    EXPECT_FALSE(is_version_text(bad)) << bad;
  }
  EXPECT_EQ(parse_version_triple("0.4.32"), (VersionTriple{0, 4, 32}));
  EXPECT_EQ(parse_version_triple("01.002.99999"), (VersionTriple{1, 2, 99999}));
  EXPECT_EQ(parse_version_triple("0.4"), nullopt);
  EXPECT_LT(*parse_version_triple("0.4.32"), *parse_version_triple("0.10.0"));

  for (const char* good : {"update_", "update_cancelled", "update_0_9"}) {
    EXPECT_TRUE(is_update_reason_code(good)) << good;
  }
  for (const char* bad : {"update", "failed", "update-cancelled", "Update_x", "update_X", ""}) {
    EXPECT_FALSE(is_update_reason_code(bad)) << bad;
  }
  EXPECT_TRUE(is_update_reason_code("update_" + std::string(121, 'a')));
  EXPECT_FALSE(is_update_reason_code("update_" + std::string(122, 'a')));
}

TEST(UpdateText, StatusSentences) {
  struct Case {
    const char* status;
    Opt installed, offered, reason;
    const char* text;
  } cases[] = {
      {"busy", "0.4.32", "0.4.33", nullopt, "当前 0.4.32，可更新到 0.4.33，已有更新检查正在进行。"},
      {"started", "0.4.32", "0.4.32", nullopt, "当前 0.4.32，正在检查更新。"},
      {"checking", nullopt, "0.4.33", nullopt, "当前 版本未知，可更新到 0.4.33，正在检查更新。"},
      {"checking", "x", "0.4.33", nullopt, "当前 版本未知，可更新到 0.4.33，正在检查更新。"},
      {"current", "bad", nullopt, nullopt, "当前 版本未知，已是最新版本。"},
      {"blocked", "0.4.32", nullopt, nullopt, "当前 0.4.32，无法在当前桌面会话中检查更新。"},
      {"disabled", "0.4.32", nullopt, "update_channel_disabled", "当前 0.4.32，未启用在线更新。"},
      {"available", "0.4.32", nullopt, "update_not_in_table",
       "当前 0.4.32；更新暂不能继续。更新未安装。"},
      {"available", "0.4.32", "0.4.33", "",
       "当前 0.4.32，可更新到 0.4.33，发现可更新版本，正在准备下载，尚未安装。"},
      {"failed", "0.4.32", nullopt, "update_cancelled",
       "当前 0.4.32；更新已取消，当前版本仍在使用。"},
      {"failed", "0.4.32", nullopt, "update_operation_unconfirmed_preserve_no_retry",
       "当前 0.4.32；无法确认更新是否完成，请核对当前版本和诊断日志。"},
      {"failed", "0.4.32", nullopt, "update_client_reopen_failed",
       "当前 0.4.32；更新后Tavren未能启动，请从菜单选择“修复上次更新”。"},
      {"failed", "0.4.32", nullopt, "update_network_unavailable",
       "当前 0.4.32；网络中断；下次检查会继续，已下载部分会尝试续传。更新未安装。"},
      {"failed", "0.4.32", nullopt, "update_not_in_table",
       "当前 0.4.32；更新结果暂未确认。更新未安装。"},
      {"failed", "0.4.32", nullopt, nullopt, "当前 0.4.32；更新结果暂未确认。更新未安装。"},
      {"paused", "0.4.32", nullopt, nullopt, "当前 0.4.32，更新检查未能启动。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_update_text(c.status, c.installed, c.offered, c.reason), c.text)
        << c.status << " " << c.reason.value_or("-");
  }
}

TEST(UpdateText, ReasonSentences) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"update_access_denied", "系统拒绝写入应用目录，请检查目录权限或关闭占用程序后重试。"},
      {"update_unexpected_codesign_team_id", "更新包未通过 Apple 代码签名校验。"},
      {"update_staged_package_changed", "安装包完整性校验失败，更新已停止。"},
      {"update_required", "当前客户端需要更新后才能继续使用。"},
      {"update_prior_install_requires_reconciliation_no_retry",
       "上次更新仍需核对，暂不能继续安装。请选择“修复上次更新”。"},
      {"update_identity_migration_refused", "当前版本较旧，请前往 " +
                                                std::string(anchors::full_installer_page()) +
                                                " 下载最新版覆盖安装（原数据保留）。"},
      {"update_required ", nullopt},
      {"update_", nullopt},
      {"UPDATE_REQUIRED", nullopt},
  };
  for (const auto& [code, sentence] : cases) {
    EXPECT_EQ(update_reason_text(code), sentence) << code;
  }
  EXPECT_TRUE(anchors::full_installer_page().starts_with("https://"));
}

}  // namespace
}  // namespace kesu::launcher
