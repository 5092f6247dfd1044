#include "launcher/session/flow_error.h"

#include <array>
#include <utility>

namespace kesu::launcher {
namespace {

using Kind = FlowError::Kind;

constexpr std::array<std::pair<Kind, std::string_view>, 5> kKindNames{{
    {Kind::cancelled, "cancelled"},
    {Kind::not_enabled, "not_enabled"},
    {Kind::unauthorized, "unauthorized"},
    {Kind::refused, "refused"},
    {Kind::failed, "failed"},
}};

struct StageRow {
  std::string_view stage;
  std::string_view code;
  std::string_view message;
};

// The rows shared by `refused` and `failed`, looked up by the exact stage word. "callback" is
// not among them: there the two kinds differ.
constexpr std::array<StageRow, 13> kStageRows{{
    {"token", "token_exchange_failed", "登录结果未能完成换票，请重新登录；不会自动重用登录结果。"},
    {"login", "login_failed", "登录未完成，请重新登录；原登记和草稿保留。"},
    {"device", "device_revoke_failed", "撤销本机授权未确认，本机授权保持不变；请稍后重试。"},
    {"logout", "logout_failed", "退出未完成，请检查本机状态后再操作。"},
    {"browser", "browser_open_failed", "未能打开系统浏览器，请检查默认浏览器后重新登录。"},
    {"account", "account_mismatch", "登录账号与本机登记不一致，请使用原账号登录；原登记保留。"},
    {"startup", "client_start_failed",
     "客户端未能启动，请检查运行依赖与本机登记；原登记和草稿保留。"},
    {"identity", "identity_validation_failed", "登录身份校验失败，请重新登录或联系运营方。"},
    {"regional", "regional_authorization_failed", "区域服务未能确认账号授权，请稍后重新登录。"},
    {"discovery", "identity_service_unavailable",
     "无法连接身份服务，请检查网络和身份服务后重新登录。"},
    {"persistence", "session_save_failed",
     "未能安全保存本机登录状态，请检查当前用户的存储权限和磁盘空间。"},
    {"registration", "device_registration_failed",
     "设备登记未确认，请在账号页核对设备后再操作；不会自动重复登记。"},
    {"configuration", "configuration_invalid", "登录配置校验失败，请使用运营方提供的完整安装包。"},
}};

}  // namespace

FlowError flow_error(std::string code, std::string stage, Kind kind) {
  return FlowError{std::move(code), std::move(stage), kind, false};
}

std::string_view kind_name(Kind kind) noexcept {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "failed";
}

std::optional<Kind> kind_from_name(std::string_view name) noexcept {
  for (const auto& [kind, n] : kKindNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

FlowError control_read_error(std::string_view message) {
  return flow_error("read:" + std::string(message), "regional", Kind::failed);
}
FlowError control_json_error(std::string_view message) {
  return flow_error("json:" + std::string(message), "regional", Kind::failed);
}
FlowError control_not_object() {
  return flow_error("not_object", "regional", Kind::failed);
}
FlowError release_not_available() {
  return flow_error("release_not_available", "regional", Kind::not_enabled);
}
FlowError invalid_me_response() {
  return flow_error("invalid_me_response", "regional", Kind::failed);
}
FlowError missing_token() {
  return flow_error("missing_token", "regional", Kind::failed);
}
FlowError missing_email_auth() {
  return flow_error("missing_email_auth", "identity", Kind::failed);
}
FlowError missing_device_token() {
  return flow_error("missing_device_token", "registration", Kind::failed);
}

OutcomeText login_outcome_text(const FlowError& e) {
  switch (e.kind) {
    case Kind::cancelled:
      return {"login_cancelled", e.stage, "登录已取消；草稿保留。"};
    case Kind::not_enabled:
      return {"account_not_enabled", "regional",
              "此账号尚未开通候选版访问，请联系运营方；草稿保留。"};
    case Kind::unauthorized:
      return {"login_required", e.stage, "登录授权已失效，请重新登录；草稿保留。"};
    case Kind::refused:
    case Kind::failed:
      break;
  }
  if (e.stage == "callback") {
    if (e.kind == Kind::refused) {
      return {"callback_unavailable", e.stage,
              "本机登录回调不可用，请关闭其他登录窗口后重新登录。"};
    }
    return {"login_timeout", e.stage, "等待浏览器登录已超时，请重新登录；草稿保留。"};
  }
  for (const auto& row : kStageRows) {
    if (row.stage == e.stage) return {row.code, e.stage, row.message};
  }
  return {"session_operation_failed", "session", "客户端未能读取登录状态，请稍后再试；草稿保留。"};
}

Document error_reply(const FlowError& e) {
  const OutcomeText outcome = login_outcome_text(e);
  Document reply = Document::object();
  reply["status"] = outcome.code == "login_required" ? "login_required" : "temporarily_unavailable";
  Document& error = reply["error"] = Document::object();
  error["code"] = WipedText(outcome.code);
  error["stage"] = WipedText(outcome.stage);
  error["message"] = WipedText(outcome.message);
  return reply;
}

}  // namespace kesu::launcher
