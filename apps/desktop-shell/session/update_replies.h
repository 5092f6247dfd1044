// The launcher's answers to check_update and cancel_update, checked as strictly as the update
// notice, and the fixed answers the page gets when the launcher cannot be asked or breaks the
// rules.
//
//   auto reply = map_update_reply(value);          // or "invalid_session_reply"
//   UpdateReply shown = reply ? *reply : fixed_update_reply(UpdateOperation::check);
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop-shell/records/update_notice.h"

namespace kesu::desktop_shell::session {

struct UpdateReply {
  std::string update_text;
  std::optional<std::string> reason;
  std::optional<std::string> version;
  std::string status;  // a status word
  bool operator==(const UpdateReply&) const = default;
};

enum class UpdateOperation { check, cancel };

// check: "failed", "update_operation_unconfirmed"; cancel: "failed",
// "update_cancel_channel_unavailable"; each with its fixed text and no version.
[[nodiscard]] UpdateReply fixed_update_reply(UpdateOperation operation);

// {"update","update_reason","update_text"} and optionally "update_version", nothing else; a
// text holding a link or a path ("://", "//", ":/", ":\", two backslashes) is refused.
[[nodiscard]] std::expected<UpdateReply, std::string> map_update_reply(const nlohmann::json& reply);

// The reply as the update events carry it: {"reason","status","update_text","version"}.
[[nodiscard]] nlohmann::json update_reply_json(const UpdateReply& reply);

// The version of the page's update_result: the reply's own; else the notice's, when the status
// is neither "disabled" nor "current" and the notice has that very status; else none.
[[nodiscard]] std::optional<std::string> update_result_version(
    const UpdateReply& reply, const std::optional<RemoteUpdateNotice>& notice);

// The update_notice page event of a notice.
[[nodiscard]] nlohmann::json update_notice_event(const RemoteUpdateNotice& notice);

}  // namespace kesu::desktop_shell::session
