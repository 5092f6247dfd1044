#include "launcher/ipc/session_frames.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>

#include "base/secret.h"

namespace kesu::launcher {
namespace {

constexpr std::array<std::string_view, 16> kOperations = {"login",
                                                          "renew",
                                                          "enroll",
                                                          "logout",
                                                          "session",
                                                          "register",
                                                          "cancel_login",
                                                          "check_update",
                                                          "start_device",
                                                          "revoke_device",
                                                          "cancel_update",
                                                          "device_status",
                                                          "switch_account",
                                                          "authorize_device",
                                                          "subscribe_events",
                                                          "task_running_state"};

// Every byte is looked at, whatever the first difference.
bool nonce_matches(std::string_view given, std::string_view nonce) noexcept {
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return base::constant_time_equal(bytes(given), bytes(nonce));
}

}  // namespace

bool is_session_operation(std::string_view name) noexcept {
  return std::ranges::find(kOperations, name) != kOperations.end();
}

std::optional<SessionRequest> check_session_request(std::string_view body, std::string_view nonce) {
  auto parsed = parse_document(body, RepeatedKeys::refuse);
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  const Document& request = *parsed;

  const auto given_nonce = find_text_member(request, "nonce");
  if (!given_nonce || !nonce_matches(*given_nonce, nonce)) return std::nullopt;
  const auto operation = find_text_member(request, "operation");
  if (!operation || !is_session_operation(*operation)) return std::nullopt;
  const Document* generation_value = find_member(request, "generation");
  // A number with a fraction or an exponent is a floating-point value to the reader.
  if (generation_value == nullptr || !generation_value->is_number_integer()) return std::nullopt;
  const auto generation = int64_of(generation_value);
  if (!generation) return std::nullopt;
  const Document* consent = find_member(request, "consent");
  const bool consent_wanted = *operation == "authorize_device" || *operation == "enroll";
  if (consent == nullptr || !consent->is_boolean() || consent->get<bool>() != consent_wanted) {
    return std::nullopt;
  }
  const Document* task_running = find_member(request, "task_running");
  if (task_running != nullptr && !task_running->is_boolean()) return std::nullopt;
  const bool with_task_flag = *operation == "task_running_state";
  if (request.size() != (with_task_flag ? 5U : 4U)) return std::nullopt;
  // Five members for "task_running_state": the fifth can only be task_running.
  if (with_task_flag != (task_running != nullptr)) return std::nullopt;

  SessionRequest checked{std::string(*operation), *generation, consent_wanted, std::nullopt};
  if (task_running != nullptr) checked.task_running = task_running->get<bool>();
  return checked;
}

std::expected<base::SecretString, std::string> encode_session_frame(const Document& value) {
  auto body = write_document(value);
  if (!body) return std::unexpected("encode_failed");
  if (body->size() > kSessionReplyLimit) return std::unexpected("reply_too_large");
  const auto length = static_cast<std::uint32_t>(body->size());
  const char prefix[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                          static_cast<char>((length >> 16) & 0xff),
                          static_cast<char>((length >> 24) & 0xff)};
  base::SecretString frame;
  frame.append({prefix, sizeof prefix});
  frame.append(body->view());
  return frame;
}

void SessionSubscribers::register_subscriber(base::UniqueFd connection) {
  auto entry = std::make_shared<Connection>();
  entry->socket = std::move(connection);
  const std::uint64_t number = next_number_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  connections_.emplace_back(number, std::move(entry));
}

bool SessionSubscribers::broadcast(std::string_view event) {
  Document message = Document::object();
  message["event"] = std::string(event);
  const auto frame = encode_session_frame(message);
  if (!frame) return false;

  decltype(connections_) snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = connections_;
  }
  bool delivered = false;
  std::vector<std::uint64_t> failed;
  for (const auto& [number, connection] : snapshot) {
    std::lock_guard lock(connection->mutex);
    if (base::send_all(connection->socket.get(), frame->view())) {
      delivered = true;
    } else {
      failed.push_back(number);
    }
  }
  if (!failed.empty()) {
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [&](const auto& entry) {
      return std::ranges::find(failed, entry.first) != failed.end();
    });
  }
  return delivered;
}

std::size_t SessionSubscribers::size() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace kesu::launcher
