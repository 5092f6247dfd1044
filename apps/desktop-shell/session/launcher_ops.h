// The launcher operations the pages ask for (update checks, the device agent's start, the
// cancelled login), each on a short-lived thread that sends one request and posts one checked
// result, and the thread that stays subscribed to the launcher's events, reconnecting with
// growing delays.
//
//   spawn_worker([=] { check_update_worker(client, sender, generation); });
//   spawn_worker([=] { run_event_subscription(sender, client, SubscriptionHooks::real()); });
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop-shell/app/ui_event.h"
#include "desktop-shell/records/update_notice.h"
#include "desktop-shell/session/account_replies.h"
#include "desktop-shell/session/launcher_session.h"

namespace kesu::desktop_shell::session {

// The request {"consent","generation","nonce","operation"} on a new connection.
[[nodiscard]] std::expected<Json, std::string> request_launcher_operation(
    const SessionClient& client, std::string_view operation, std::uint64_t generation,
    bool consent);

struct DeviceStatusReply {
  std::string status;  // "running" or "stopped"
  std::optional<std::string> reason;
  bool operator==(const DeviceStatusReply&) const = default;
};
// The reply to device_status: exactly {"device","reason"}; none when it breaks the rules.
[[nodiscard]] std::optional<DeviceStatusReply> device_status_of(const Json& reply);
[[nodiscard]] std::optional<DeviceStatusReply> read_device_status(const SessionClient& client);
// The reply to start_device: "already_running", "started" or "unavailable" (also for anything
// that breaks the rules).
[[nodiscard]] std::string device_start_status(const Json& reply);

// One request each, one event posted.
void check_update_worker(const SessionClient& client, const UiSender& sender,
                         std::uint64_t generation);
void cancel_update_worker(const SessionClient& client, const UiSender& sender,
                          std::uint64_t generation);
void start_device_worker(const SessionClient& client, const UiSender& sender,
                         std::uint64_t generation);
void cancel_login_worker(const SessionClient& client, const UiSender& sender,
                         std::uint64_t generation, std::uint64_t request_id,
                         std::uint64_t page_generation);

inline constexpr std::chrono::milliseconds kSubscriptionRetryDelays[] = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(300),
    std::chrono::milliseconds(400), std::chrono::milliseconds(500)};

struct SubscriptionHooks {
  // False once the launcher is gone: the parent is below 2 or another than at start-up (an
  // orphan goes to a subreaper, not to process 1).
  std::function<bool()> launcher_alive;
  Sleeper sleep;
  std::function<std::optional<RemoteUpdateNotice>()> read_notice;
  // The shell's: the parent read now, the real sleep, the notice in the update cache.
  [[nodiscard]] static SubscriptionHooks real();
};

// The subscription thread's body: ends after "graceful_quit", when the launcher is gone, or
// when a connection is refused as "session_parent_mismatch".
void run_event_subscription(const UiSender& sender, const std::optional<SessionClient>& client,
                            const SubscriptionHooks& hooks);

}  // namespace kesu::desktop_shell::session
