#include "launcher/updater/update_menu.h"

#include <system_error>

#include "base/text.h"
#include "launcher/app/main_thread.h"
#include "launcher/ipc/session_frames.h"
#include "launcher/updater/update_manifest.h"
#include "launcher/updater/update_policy.h"
#include "launcher/updater/update_text.h"

namespace kesu::launcher {
namespace {

// An update text longer than this many characters is cut to kKeptScalars and an ellipsis.
constexpr std::size_t kMaxTooltipScalars = 63;
constexpr std::size_t kKeptScalars = 60;

struct FailureLabel {
  std::string_view reason;
  std::string_view label;
};

constexpr FailureLabel kFailureLabels[] = {
    {"update_cancelled", "已取消"},
    {"update_network_unavailable", "网络中断，未安装"},
    {"update_http_status_failure", "服务器返回错误，未安装"},
    {"update_http_or_length_refused", "服务器响应异常，未安装"},
    {"update_original_status_unavailable", "服务器响应异常，未安装"},
    {"update_manifest_wrong_key", "签名校验失败，未安装"},
    {"update_rsa_key_size_invalid", "签名校验失败，未安装"},
    {"update_signature_size_invalid", "签名校验失败，未安装"},
    {"update_envelope_schema_invalid", "签名校验失败，未安装"},
    {"update_manifest_signature_invalid", "签名校验失败，未安装"},
    {"update_package_hash_mismatch", "安装包校验失败，未安装"},
    {"update_package_size_mismatch", "安装包校验失败，未安装"},
    {"update_package_hash_or_size_mismatch", "安装包校验失败，未安装"},
    {"update_range_response_invalid", "安装包校验失败，未安装"},
    {"update_client_reopen_failed", "更新后未能启动"},
    {"update_operation_unconfirmed", "结果未确认"},
    {"update_operation_unconfirmed_preserve_no_retry", "结果未确认"},
};

struct StatusLabel {
  std::string_view status;
  std::string_view label;
};

constexpr StatusLabel kStatusLabels[] = {
    {"busy", "已有检查进行中"},
    {"ready", "已校验，尚未安装"},
    {"started", "检查中"},
    {"checking", "检查中"},
    {"current", "已是最新"},
    {"blocked", "无法检查更新"},
    {"disabled", "未启用在线更新"},
    {"available", "准备下载，尚未安装"},
    {"downloading", "下载中，尚未安装"},
};

// The notice's version has been reached when both versions are release versions and the
// notice's is not above the installed one.
bool reached(const std::optional<std::string>& installed,
             const std::optional<std::string>& offered) {
  if (!installed || !offered) return false;
  const auto have = parse_version_triple(*installed);
  const auto offer = parse_version_triple(*offered);
  return have && offer && *offer <= *have;
}

}  // namespace

std::string shortened_update_text(std::string text) {
  if (base::text::count_scalars(text) <= kMaxTooltipScalars) return text;
  std::string cut(base::text::first_scalars(text, kKeptScalars));
  cut += "…";
  return cut;
}

std::string_view update_status_label(std::string_view status,
                                     std::optional<std::string_view> reason) {
  if (status == "failed") {
    if (reason) {
      for (const auto& [code, label] : kFailureLabels) {
        if (*reason == code) return label;
      }
    }
    return "更新未完成";
  }
  for (const auto& [known, label] : kStatusLabels) {
    if (status == known) return label;
  }
  return "检查未启动";
}

StatusMenuState compute_update_menu_state(const UpdateMenuSources& sources) {
  const std::optional<std::string> installed = read_payload_version(sources.app_dir);
  const std::filesystem::path file = sources.update_cache / kUpdateNoticeFile;
  std::optional<UpdateNoticeRecord> notice = read_update_status(file);
  if (notice && reached(installed, notice->version)) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    notice.reset();
  }

  StatusMenuState state;
  if (sources.supervisor) {
    state.remove = sources.supervisor->shell_view().state == ChildState::running;
    state.device_running = sources.supervisor->agent_view().state == ChildState::running;
  }
  if (notice) {
    std::string text = update_version_line(installed, notice->version);
    text += "：";
    text += update_status_label(notice->status, notice->reason);
    state.tooltip = shortened_update_text(std::move(text));
    state.update_cancellable = notice->status == "checking" || notice->status == "downloading";
  }
  state.update_required = sources.update_required && sources.update_required->load();
  state.busy = sources.busy && sources.busy->load();
  return state;
}

void refresh_update_menu(const UpdateMenuSources& sources) {
  main_thread_hop([state = compute_update_menu_state(sources)] { rebuild_status_menu(state); });
}

std::string hook_check_update(const LauncherPaths& paths, const std::filesystem::path& app_dir,
                              SessionSubscribers& subscribers, const WorkerStartOptions& options) {
  const auto policy = options.load_policy ? options.load_policy() : load_update_policy();
  if (!policy) return "failed";
  if (!policy->enabled) {
    (void)write_update_status(paths.update_cache, "disabled", "update_channel_disabled",
                              std::nullopt, std::nullopt);
    broadcast_session_event(subscribers, "update_notice");
    return "disabled";
  }
  const auto started = start_update_worker(paths.update_cache, app_dir, /*repair=*/false,
                                           /*background=*/false, options);
  broadcast_session_event(subscribers, "update_notice");
  return started ? "checking" : "failed";
}

std::string hook_cancel_update(const LauncherPaths& paths) {
  (void)write_update_status(paths.update_cache, "failed", "update_cancelled", std::nullopt,
                            std::nullopt);
  return "failed";
}

std::optional<UpdateNoticeRecord> hook_read_update_status(
    const std::filesystem::path& update_cache) {
  return read_update_status(update_cache / kUpdateNoticeFile);
}

std::optional<std::string> hook_installed_version(const std::filesystem::path& app_dir) {
  return read_payload_version(app_dir);
}

void background_update_check(const LauncherPaths& paths, const std::filesystem::path& app_dir) {
  (void)start_update_worker(paths.update_cache, app_dir, /*repair=*/false, /*background=*/true);
}

}  // namespace kesu::launcher
