#include "desktop-shell/session/account_replies.h"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

namespace kesu::desktop_shell::session {
namespace {

constexpr std::string_view kUnavailable = "temporarily_unavailable";

constexpr std::array<AccountErrorRow, 19> kErrors{{
    {"login_failed", "login", kUnavailable, "登录未完成，请重新登录；原登记和草稿保留。"},
    {"login_timeout", "callback", kUnavailable, "等待浏览器登录已超时，请重新登录；草稿保留。"},
    {"logout_failed", "logout", kUnavailable, "退出未完成，请检查本机状态后再操作。"},
    {"login_required", "", "login_required", "登录授权已失效，请重新登录；草稿保留。"},
    {"login_cancelled", "", kUnavailable, "登录已取消；草稿保留。"},
    {"account_mismatch", "account", kUnavailable,
     "登录账号与本机登记不一致，请使用原账号登录；原登记保留。"},
    {"browser_open_failed", "browser", kUnavailable,
     "未能打开系统浏览器，请检查默认浏览器后重新登录。"},
    {"account_not_enabled", "regional", kUnavailable,
     "此账号尚未开通候选版访问，请联系运营方；草稿保留。"},
    {"session_save_failed", "persistence", kUnavailable,
     "未能安全保存本机登录状态，请检查当前用户的存储权限和磁盘空间。"},
    {"client_start_failed", "startup", kUnavailable,
     "客户端未能启动，请检查运行依赖与本机登记；原登记和草稿保留。"},
    {"callback_unavailable", "callback", kUnavailable,
     "本机登录回调不可用，请关闭其他登录窗口后重新登录。"},
    {"device_revoke_failed", "device", kUnavailable,
     "撤销本机授权未确认，本机授权保持不变；请稍后重试。"},
    {"configuration_invalid", "configuration", kUnavailable,
     "登录配置校验失败，请使用运营方提供的完整安装包。"},
    {"token_exchange_failed", "token", kUnavailable,
     "登录结果未能完成换票，请重新登录；不会自动重用登录结果。"},
    {"session_operation_failed", "session", kUnavailable,
     "客户端未能读取登录状态，请稍后再试；草稿保留。"},
    {"identity_validation_failed", "identity", kUnavailable,
     "登录身份校验失败，请重新登录或联系运营方。"},
    {"device_registration_failed", "registration", kUnavailable,
     "设备登记未确认，请在账号页核对设备后再操作；不会自动重复登记。"},
    {"identity_service_unavailable", "discovery", kUnavailable,
     "无法连接身份服务，请检查网络和身份服务后重新登录。"},
    {"regional_authorization_failed", "regional", kUnavailable,
     "区域服务未能确认账号授权，请稍后重新登录。"},
}};

constexpr std::array<std::string_view, 11> kMembers = {"token",
                                                       "error",
                                                       "status",
                                                       "device_id",
                                                       "generation",
                                                       "expires_at",
                                                       "account_saved",
                                                       "device_update_required",
                                                       "remote_revocation_pending",
                                                       "device_registration_required",
                                                       "device_authorization_required"};

constexpr std::array<std::string_view, 5> kStatuses = {"ready", "refused", "logged_out",
                                                       "login_required", kUnavailable};

constexpr std::array<std::string_view, 15> kStages = {
    "token",    "login",     "device",      "logout",       "browser",
    "account",  "session",   "startup",     "callback",     "identity",
    "regional", "discovery", "persistence", "registration", "configuration"};

constexpr std::array<std::string_view, 8> kWithoutConsent = {
    "login",    "logout",       "renew",         "session",
    "register", "cancel_login", "revoke_device", "switch_account"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

bool string_member_in(const Json& object, const char* name, auto&& accept) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() &&
         accept(found->get_ref<const std::string&>());
}

bool error_valid(const Json& reply) {
  const Json& error = reply.at("error");
  if (!error.is_object() || error.size() != 3 || reply.contains("token")) return false;
  for (const char* name : {"code", "stage", "message"}) {
    if (!error.contains(name) || !error.at(name).is_string()) return false;
  }
  const auto& code = error.at("code").get_ref<const std::string&>();
  const auto row = std::ranges::find(kErrors, std::string_view(code), &AccountErrorRow::code);
  if (row == kErrors.end()) return false;
  const auto& stage = error.at("stage").get_ref<const std::string&>();
  return error.at("message").get_ref<const std::string&>() == row->message &&
         listed(kStages, stage) && (row->stage.empty() || stage == row->stage) &&
         reply.at("status").get_ref<const std::string&>() == row->status;
}

bool ready_valid(const Json& reply) {
  const bool token = string_member_in(reply, "token", [](const std::string& t) {
    return t.size() >= 16 && t.size() <= 8192 && t.find_first_of("\r\n") == std::string::npos;
  });
  const auto generation = reply.find("generation");
  const auto expires = reply.find("expires_at");
  return token && generation != reply.end() && generation->is_number_integer() &&
         (generation->is_number_unsigned() || generation->get<std::int64_t>() >= 0) &&
         expires != reply.end() &&
         (expires->is_number_unsigned()
              ? expires->get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              : expires->is_number_integer());
}

}  // namespace

std::span<const AccountErrorRow> account_error_table() {
  return kErrors;
}

Json launcher_request(const SessionClient& client, std::string_view operation,
                      std::uint64_t generation, bool consent) {
  return Json{{"consent", consent},
              {"generation", generation},
              {"nonce", client.nonce ? std::string(client.nonce->view()) : std::string()},
              {"operation", operation}};
}

bool account_reply_valid(const Json& reply) {
  if (!reply.is_object()) return false;
  for (const auto& [name, value] : reply.items()) {
    if (!listed(kMembers, name)) return false;
  }
  if (!string_member_in(reply, "status",
                        [](const std::string& s) { return listed(kStatuses, s); })) {
    return false;
  }
  for (const char* flag :
       {"device_update_required", "device_authorization_required", "account_saved"}) {
    if (reply.contains(flag) && !reply.at(flag).is_boolean()) return false;
  }
  if (reply.contains("device_id") &&
      !string_member_in(reply, "device_id",
                        [](const std::string& id) { return !identifier_invalid(id); })) {
    return false;
  }
  if (reply.contains("error") && !error_valid(reply)) return false;
  if (reply.at("status") == "ready" && !ready_valid(reply)) return false;
  return true;
}

std::expected<Json, std::string> account_request(const SessionClient& client,
                                                 std::string_view operation,
                                                 std::uint64_t generation, bool consent) {
  Json request = launcher_request(client, operation, generation, consent);
  auto reply = client_request(client, request);
  if (auto& nonce = request["nonce"].get_ref<std::string&>(); !nonce.empty()) {
    base::secure_wipe(nonce.data(), nonce.size());
  }
  if (!reply) return std::unexpected(reply.error());
  if (!account_reply_valid(*reply)) return std::unexpected(std::string("invalid_session_reply"));
  return std::move(*reply);
}

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

Json temporarily_unavailable() {
  return Json{{"status", kUnavailable}};
}

Json account_operation(const SessionClient& client, std::string_view operation,
                       std::uint64_t generation, bool consent, const Sleeper& sleep) {
  const bool with_consent = operation == "authorize_device" || operation == "enroll";
  if (with_consent ? !consent : (consent || !listed(kWithoutConsent, operation))) {
    return temporarily_unavailable();
  }
  auto reply = account_request(client, operation, generation, consent);
  if (!reply) return temporarily_unavailable();
  if (operation == "session") {
    for (const int delay : {100, 200, 400}) {
      if ((*reply)["status"] != "refused") break;
      sleep(std::chrono::milliseconds(delay));
      reply = account_request(client, operation, generation, consent);
      if (!reply) return temporarily_unavailable();
    }
  }
  return std::move(*reply);
}

void cancel_login_job(const SessionClient& client) {
  (void)account_request(client, "cancel_login", 0, false);
}

bool identifier_invalid(std::string_view text) {
  return text.empty() || text.size() > 128 || !std::ranges::all_of(text, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

SubscriptionStatus subscription_reply_status(const Json& reply) {
  if (!reply.is_object()) return SubscriptionStatus::invalid;
  const auto status = reply.find("status");
  if (status == reply.end() || !status->is_string()) return SubscriptionStatus::invalid;
  return *status == "ready" ? SubscriptionStatus::ready : SubscriptionStatus::other;
}

}  // namespace kesu::desktop_shell::session
