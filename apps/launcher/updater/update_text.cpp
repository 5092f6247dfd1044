#include "launcher/updater/update_text.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "launcher/anchors.h"

namespace kesu::launcher {
namespace {

constexpr std::string_view kStatuses[] = {"busy",      "ready",      "failed",   "started",
                                          "current",   "blocked",    "disabled", "checking",
                                          "available", "downloading"};

// The sentences of the reason codes, and each code's row (codes in byte order).
constexpr std::string_view kSentences[] = {
    "系统拒绝写入应用目录，请检查目录权限或关闭占用程序后重试。",
    "取消更新的通道暂不可用。",
    "已取消更新。",
    "此版本未启用在线更新，请向运营方获取新版安装包。",
    "无法确认客户端所属的用户会话和安装位置。",
    "更新后Tavren未能启动，请从菜单选择“修复上次更新”。",
    "Tavren退出后又重新启动，更新暂不能继续。",
    "Tavren未能按正常流程退出，更新已取消。",
    "请先从系统菜单栏退出Tavren，再重试。",
    "更新包未通过 Apple 代码签名校验。",
    "当前安装版本与更新发布配置不匹配。",
    "当前账号或登录配置与更新包不匹配，更新已停止。",
    "更新发布配置未通过校验。",
    "此更新版本不高于当前版本，已停止安装。",
    "下载文件超过允许大小，更新已停止。",
    "更新配置未通过校验。",
    "请等当前任务结束后再安装更新。",
    "更新文件位置未通过安全校验。",
    "版本清单签名校验失败。",
    "更新服务返回的数据超过允许大小，更新已停止。",
    "下载方案与原校验记录不一致，更新已停止。",
    "更新服务器返回的状态或长度不正确，请稍后重试。",
    "更新服务器返回 HTTP 错误，请稍后重试。",
    "",  // composed with the download page (kMigrationSentence)
    "安装包完整性校验失败，更新已停止。",
    "安装后的Tavren版本与更新发布信息不一致。",
    "请在当前 macOS 用户的桌面会话中检查更新。",
    "无法读取或保存更新文件，请检查应用目录和更新缓存。",
    "更新配置或更新文件未通过本地校验。",
    "更新信息未通过版本校验。",
    "网络中断；下次检查会继续，已下载部分会尝试续传。",
    "无法确认Tavren已正常退出，更新已取消。",
    "暂时无法确认更新结果。",
    "更新地址未通过安全校验。",
    "请先登录Tavren账号，再检查更新。",
    "无法确认设备当前状态，请稍后重试。",
    "安全连接校验未通过。",
    "未找到更新安装包，请重新检查更新。",
    "已下载文件的长度不正确，请重新检查更新。",
    "上次更新仍需核对，暂不能继续安装。请选择“修复上次更新”。",
    "当前客户端需要更新后才能继续使用。",
};
constexpr std::size_t kMigrationSentence = 23;

struct ReasonRow {
  std::string_view code;
  std::size_t sentence;
};
constexpr ReasonRow kReasons[] = {
    {"update_access_denied", 0},
    {"update_cancel_channel_unavailable", 1},
    {"update_cancelled", 2},
    {"update_channel_disabled", 3},
    {"update_client_identity_unavailable", 4},
    {"update_client_reopen_failed", 5},
    {"update_client_restarted_after_exit", 6},
    {"update_client_shutdown_refused", 7},
    {"update_close_original_client_normally_first", 8},
    {"update_codesign_team_id_mismatch", 9},
    {"update_codesign_team_id_required", 9},
    {"update_codesign_verify_failed", 9},
    {"update_current_product_invalid", 10},
    {"update_current_profile_changed", 11},
    {"update_disabled_policy_must_be_empty", 12},
    {"update_downgrade_refused", 13},
    {"update_download_size_limit_exceeded", 14},
    {"update_embedded_policy_changed", 15},
    {"update_end_current_task_normally_first", 16},
    {"update_entrypoint_changed", 17},
    {"update_envelope_schema_invalid", 18},
    {"update_envelope_too_large", 19},
    {"update_exact_staged_plan_required", 20},
    {"update_http_or_length_refused", 21},
    {"update_http_status_failure", 22},
    {"update_identity_migration_refused", 23},
    {"update_installed_payload_mismatch", 24},
    {"update_installed_version_mismatch", 25},
    {"update_interactive_user_required", 26},
    {"update_json_too_large", 19},
    {"update_local_file_operation_failed", 27},
    {"update_local_validation_failed", 28},
    {"update_manifest_contract_invalid", 29},
    {"update_manifest_fields_invalid", 29},
    {"update_manifest_issued_date_invalid", 29},
    {"update_manifest_package_pin_invalid", 24},
    {"update_manifest_release_identity_invalid", 29},
    {"update_manifest_signature_invalid", 18},
    {"update_manifest_wrong_key", 18},
    {"update_native_profile_hash_invalid", 11},
    {"update_network_unavailable", 30},
    {"update_normal_client_exit_evidence_required", 31},
    {"update_operation_unconfirmed", 32},
    {"update_operation_unconfirmed_preserve_no_retry", 32},
    {"update_origin_or_path_refused", 33},
    {"update_original_product_policy_required", 10},
    {"update_original_session_invalid", 11},
    {"update_original_session_unavailable_no_login", 34},
    {"update_original_status_unavailable", 35},
    {"update_original_tls_required", 36},
    {"update_package_hash_mismatch", 24},
    {"update_package_hash_or_size_mismatch", 24},
    {"update_package_missing", 37},
    {"update_package_size_mismatch", 24},
    {"update_partial_size_changed", 38},
    {"update_partial_size_invalid", 38},
    {"update_path_invalid", 17},
    {"update_payload_allowlist_required", 24},
    {"update_payload_name_or_hash_invalid", 24},
    {"update_policy_invalid", 15},
    {"update_prior_install_requires_reconciliation_no_retry", 39},
    {"update_private_key_in_policy_refused", 12},
    {"update_public_key_required", 12},
    {"update_public_release_origin_required", 33},
    {"update_range_response_invalid", 24},
    {"update_release_host_and_signing_not_configured", 15},
    {"update_release_key_ids_invalid", 12},
    {"update_release_key_invalid", 12},
    {"update_reparse_refused", 17},
    {"update_required", 40},
    {"update_required_payload_missing", 24},
    {"update_resume_offset_invalid", 38},
    {"update_rsa_key_size_invalid", 18},
    {"update_same_version_refused", 13},
    {"update_signature_size_invalid", 18},
    {"update_stage_policy_changed", 15},
    {"update_staged_package_changed", 24},
    {"update_status_too_large", 19},
    {"update_target_launcher_not_unique", 31},
    {"update_tls_override_refused", 36},
    {"update_two_release_keys_required", 12},
    {"update_unexpected_codesign_team_id", 9},
    {"update_version_invalid", 29},
};
static_assert(std::ranges::is_sorted(kReasons, {}, &ReasonRow::code));

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The offered version as the sentences show it: only one that passes the rule.
std::optional<std::string_view> valid_version(std::optional<std::string_view> text) {
  if (text && is_version_text(*text)) return text;
  return std::nullopt;
}

std::string installed_part(std::optional<std::string_view> installed) {
  return valid_version(installed) ? "当前 " + std::string(*installed) : "当前 版本未知";
}

}  // namespace

bool is_known_update_status(std::string_view status) noexcept {
  return std::ranges::find(kStatuses, status) != std::end(kStatuses);
}

bool is_update_reason_code(std::string_view code) noexcept {
  return code.size() >= 7 && code.size() <= 128 && code.starts_with("update_") &&
         std::ranges::all_of(
             code, [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; });
}

bool is_version_text(std::string_view text) noexcept {
  constexpr std::size_t kMaxDigits[] = {3, 3, 5};
  for (std::size_t part = 0; part < 3; ++part) {
    const std::size_t dot = part < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = text.substr(0, dot);
    if (digits.empty() || digits.size() > kMaxDigits[part] ||
        !std::ranges::all_of(digits, is_digit)) {
      return false;
    }
    text.remove_prefix(part < 2 ? dot + 1 : dot);
  }
  return text.empty();
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) noexcept {
  if (!is_version_text(text)) return std::nullopt;
  // Each part has at most five digits: always in range.
  std::uint32_t parts[3] = {};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::uint32_t& part : parts) {
    p = std::from_chars(p, end, part).ptr;
    if (p != end) ++p;  // the "."
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

std::string update_version_line(std::optional<std::string_view> installed,
                                std::optional<std::string_view> offered) {
  std::string line = installed_part(installed);
  if (valid_version(offered) && (!installed || *installed != *offered)) {
    line += "，可更新到 ";
    line += *offered;
  }
  return line;
}

std::string compose_update_text(std::string_view status, std::optional<std::string_view> installed,
                                std::optional<std::string_view> offered,
                                std::optional<std::string_view> reason) {
  if (status == "current") return installed_part(installed) + "，已是最新版本。";
  const std::string line = update_version_line(installed, offered);
  if (status == "busy") return line + "，已有更新检查正在进行。";
  if (status == "ready") return line + "，更新包已下载并通过校验，可安装，尚未安装。";
  if (status == "started" || status == "checking") return line + "，正在检查更新。";
  if (status == "blocked") return line + "，无法在当前桌面会话中检查更新。";
  if (status == "disabled") return line + "，未启用在线更新。";
  if (status == "downloading") {
    return line + "，正在下载更新包，尚未安装；如果中断，下次检查会继续并尝试续传已下载部分。";
  }
  if (status == "available") {
    if (reason && !reason->empty()) {
      return line + "；" + update_reason_text(*reason).value_or("更新暂不能继续。") +
             "更新未安装。";
    }
    if (valid_version(offered)) return line + "，发现可更新版本，正在准备下载，尚未安装。";
    return line + "，正在准备下载更新，尚未安装。";
  }
  if (status == "failed") {
    if (reason == "update_cancelled") return line + "；更新已取消，当前版本仍在使用。";
    if (reason == "update_operation_unconfirmed" ||
        reason == "update_operation_unconfirmed_preserve_no_retry") {
      return line + "；无法确认更新是否完成，请核对当前版本和诊断日志。";
    }
    const std::optional<std::string> sentence = reason ? update_reason_text(*reason) : std::nullopt;
    if (reason == "update_client_reopen_failed") return line + "；" + *sentence;
    return line + "；" + sentence.value_or("更新结果暂未确认。") + "更新未安装。";
  }
  return line + "，更新检查未能启动。";
}

std::optional<std::string> update_reason_text(std::string_view code) {
  const auto row = std::ranges::lower_bound(kReasons, code, {}, &ReasonRow::code);
  if (row == std::end(kReasons) || row->code != code) return std::nullopt;
  if (row->sentence == kMigrationSentence) {
    return "当前版本较旧，请前往 " + std::string(anchors::full_installer_page()) +
           " 下载最新版覆盖安装（原数据保留）。";
  }
  return std::string(kSentences[row->sentence]);
}

}  // namespace kesu::launcher
