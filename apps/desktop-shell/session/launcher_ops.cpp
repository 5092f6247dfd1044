#include "desktop-shell/session/launcher_ops.h"

#include <unistd.h>

#include <algorithm>

#include "desktop-shell/session/update_replies.h"
#include "platform/linux/folders.h"

namespace kesu::desktop_shell::session {
namespace {

constexpr std::size_t kMinEventBytes = 2;
constexpr std::size_t kMaxEventBytes = 1024;

bool reason_text(const Json& value, std::size_t min) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= min && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

void update_worker(const SessionClient& client, const UiSender& sender, std::uint64_t generation,
                   UpdateOperation operation) {
  const bool check = operation == UpdateOperation::check;
  auto value =
      request_launcher_operation(client, check ? "check_update" : "cancel_update", 0, false);
  std::optional<UpdateReply> mapped;
  if (value) {
    if (auto reply = map_update_reply(*value)) mapped = std::move(*reply);
  }
  Json reply = update_reply_json(mapped ? *mapped : fixed_update_reply(operation));
  if (check) {
    post_to_main(sender, UiEvent{ui_events::UpdateRequestReply{std::move(reply), generation}});
  } else {
    post_to_main(sender, UiEvent{ui_events::UpdateCancelReply{std::move(reply), generation}});
  }
}

void post_device_status(const UiSender& sender, const SessionClient& client) {
  if (auto status = read_device_status(client)) {
    post_to_main(sender, UiEvent{ui_events::DeviceStatus{std::move(status->status),
                                                         std::move(status->reason)}});
  }
}

void post_notice(const UiSender& sender, const SubscriptionHooks& hooks) {
  if (!hooks.read_notice) return;
  if (auto notice = hooks.read_notice()) {
    post_to_main(sender, UiEvent{ui_events::UpdateNotice{std::move(*notice)}});
  }
}

enum class Ended { failed, closed, quit };

// One subscribed connection until it ends: events are posted as they come.
Ended read_events(int fd, const UiSender& sender, const SessionClient& client,
                  const SubscriptionHooks& hooks) {
  for (;;) {
    auto frame = read_frame(fd, kMinEventBytes, kMaxEventBytes);
    if (!frame) return Ended::closed;
    const Json event = Json::parse(frame->view(), nullptr, /*allow_exceptions=*/false);
    if (!event.is_object() || event.size() != 1 || !event.contains("event") ||
        !event.at("event").is_string()) {
      continue;
    }
    const auto& name = event.at("event").get_ref<const std::string&>();
    if (name == "show_chat") {
      post_to_main(sender, UiEvent{ui_events::LauncherShowChat{}});
    } else if (name == "update_notice") {
      post_notice(sender, hooks);
    } else if (name == "device_status") {
      post_device_status(sender, client);
    } else if (name == "graceful_quit") {
      post_to_main(sender, UiEvent{ui_events::LauncherQuit{}});
      return Ended::quit;
    }
  }
}

}  // namespace

std::expected<Json, std::string> request_launcher_operation(const SessionClient& client,
                                                            std::string_view operation,
                                                            std::uint64_t generation,
                                                            bool consent) {
  Json request = launcher_request(client, operation, generation, consent);
  auto reply = client_request(client, request);
  auto& nonce = request["nonce"].get_ref<std::string&>();
  base::secure_wipe(nonce.data(), nonce.size());
  return reply;
}

std::optional<DeviceStatusReply> device_status_of(const Json& reply) {
  if (!reply.is_object() || reply.size() != 2 || !reply.contains("device") ||
      !reply.contains("reason")) {
    return std::nullopt;
  }
  const Json& device = reply.at("device");
  if (device != "running" && device != "stopped") return std::nullopt;
  const Json& reason = reply.at("reason");
  if (reason.is_null()) return DeviceStatusReply{device.get<std::string>(), std::nullopt};
  if (!reason_text(reason, 0)) return std::nullopt;
  return DeviceStatusReply{device.get<std::string>(), reason.get<std::string>()};
}

std::optional<DeviceStatusReply> read_device_status(const SessionClient& client) {
  auto reply = request_launcher_operation(client, "device_status", 0, false);
  if (!reply) return std::nullopt;
  return device_status_of(*reply);
}

std::string device_start_status(const Json& reply) {
  const std::string unavailable = "unavailable";
  if (!reply.is_object() || reply.empty() || reply.size() > 2) return unavailable;
  for (const auto& [name, value] : reply.items()) {
    if (name != "device" && name != "reason") return unavailable;
  }
  const auto device = reply.find("device");
  if (device == reply.end() || !device->is_string()) return unavailable;
  const auto& status = device->get_ref<const std::string&>();
  if (status != "already_running" && status != "unavailable" && status != "started") {
    return unavailable;
  }
  const auto reason = reply.find("reason");
  if (reason != reply.end() && !reason->is_null() && !reason_text(*reason, 1)) return unavailable;
  return status;
}

void check_update_worker(const SessionClient& client, const UiSender& sender,
                         std::uint64_t generation) {
  update_worker(client, sender, generation, UpdateOperation::check);
}

void cancel_update_worker(const SessionClient& client, const UiSender& sender,
                          std::uint64_t generation) {
  update_worker(client, sender, generation, UpdateOperation::cancel);
}

void start_device_worker(const SessionClient& client, const UiSender& sender,
                         std::uint64_t generation) {
  auto reply = request_launcher_operation(client, "start_device", 0, false);
  std::string status = reply ? device_start_status(*reply) : std::string("unavailable");
  post_to_main(sender, UiEvent{ui_events::DeviceStartReply{std::move(status), generation}});
}

void cancel_login_worker(const SessionClient& client, const UiSender& sender,
                         std::uint64_t generation, std::uint64_t request_id,
                         std::uint64_t page_generation) {
  auto reply = account_request(client, "cancel_login", page_generation, false);
  post_to_main(sender, UiEvent{ui_events::AccountReply{
                           .reply = reply ? std::move(*reply) : temporarily_unavailable(),
                           .generation = generation,
                           .request_id = request_id}});
}

SubscriptionHooks SubscriptionHooks::real() {
  const pid_t parent = ::getppid();
  return {.launcher_alive =
              [parent] {
                const pid_t now = ::getppid();
                return now >= 2 && now == parent;
              },
          .sleep = real_sleeper(),
          .read_notice = []() -> std::optional<RemoteUpdateNotice> {
            const auto cache = platform::folders::update_cache();
            return cache ? read_update_notice(*cache) : std::nullopt;
          }};
}

void run_event_subscription(const UiSender& sender, const std::optional<SessionClient>& client,
                            const SubscriptionHooks& hooks) {
  post_notice(sender, hooks);
  if (!client) return;
  post_device_status(sender, *client);
  if (!hooks.launcher_alive()) return;
  std::uint32_t failures = 0;
  for (;;) {
    bool delay = true;
    auto connection = client->connect ? client->connect()
                                      : std::expected<base::UniqueFd, std::string>(
                                            std::unexpected(std::string("no_connection")));
    if (!connection && connection.error() == "session_parent_mismatch") return;
    if (connection) {
      const int fd = connection->get();
      Json request = launcher_request(*client, "subscribe_events", 0, false);
      std::string text = request.dump();
      const bool sent = send_frame(fd, text);
      base::secure_wipe(text.data(), text.size());
      auto& nonce = request["nonce"].get_ref<std::string&>();
      base::secure_wipe(nonce.data(), nonce.size());
      auto reply = sent ? read_frame(fd, kMinEventBytes, kMaxEventBytes)
                        : std::expected<base::SecretBytes, std::string>(
                              std::unexpected(std::string("session_owner_unavailable")));
      if (reply && subscription_reply_status(Json::parse(reply->view(), nullptr, false)) ==
                       SubscriptionStatus::ready) {
        switch (read_events(fd, sender, *client, hooks)) {
          case Ended::quit:
            return;
          case Ended::closed:
          case Ended::failed:
            failures = 0;
            delay = false;
            break;
        }
      }
    }
    if (delay) {
      hooks.sleep(kSubscriptionRetryDelays[std::min<std::uint32_t>(failures, 4)]);
      if (failures < UINT32_MAX) ++failures;
    }
    if (!hooks.launcher_alive()) return;
  }
}

}  // namespace kesu::desktop_shell::session
