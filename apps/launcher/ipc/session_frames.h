// What travels on the session socket between the launcher and the desktop shell: frames (a
// 32-bit little-endian length, then that many bytes of compact JSON), the request record and its
// checks, and the event push to the connections that subscribed.
//
//   auto request = check_session_request(body, nonce);     // none: answer {"status":"refused"}
//   auto frame = encode_session_frame(reply);              // wiped when released
//   broadcast_session_event(*subscribers, "device_status");
//
// A request body is 1 to 2048 bytes; a reply or event body at most 32768 bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/secret.h"
#include "launcher/files/document.h"

namespace kesu::launcher {

inline constexpr std::size_t kSessionRequestLimit = 2048;
inline constexpr std::size_t kSessionReplyLimit = 32768;

// The sixteen operation names; exact comparison.
[[nodiscard]] bool is_session_operation(std::string_view name) noexcept;

struct SessionRequest {
  std::string operation;
  std::int64_t generation = 0;
  bool consent = false;
  std::optional<bool> task_running;  // only for "task_running_state"
};

// The checked request, or none (the refused reply): a JSON object without repeated members;
// `nonce` equal to `nonce` (every byte compared); a known `operation`; `generation` an integer
// of the signed 64-bit range (no fraction or exponent); `consent` true exactly for
// "authorize_device" and "enroll"; `task_running` a boolean, present exactly for
// "task_running_state"; no other member.
[[nodiscard]] std::optional<SessionRequest> check_session_request(std::string_view body,
                                                                  std::string_view nonce);

// The length prefix and the compact JSON; "reply_too_large" over 32768 bytes, "encode_failed"
// when the value cannot be written (a text that is not UTF-8).
[[nodiscard]] std::expected<base::SecretString, std::string> encode_session_frame(
    const Document& value);

// The connections that asked for events. A connection's socket closes when its last holder
// lets go: after a failed send removed it, or when the list goes.
class SessionSubscribers {
 public:
  void register_subscriber(base::UniqueFd connection);

  // Sends {"event": name} to every subscribed connection; true when at least one received the
  // whole frame. A connection whose send fails is dropped. No list lock is held while sending.
  bool broadcast(std::string_view event);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Connection {
    std::mutex mutex;
    base::UniqueFd socket;
  };
  std::atomic<std::uint64_t> next_number_{1};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Connection>>> connections_;
};

inline bool broadcast_session_event(SessionSubscribers& subscribers, std::string_view event) {
  return subscribers.broadcast(event);
}

}  // namespace kesu::launcher
