#include "desktop-shell/session/update_replies.h"

#include <array>

#include "desktop-shell/app/page_events.h"

namespace kesu::desktop_shell::session {
namespace {

using Json = nlohmann::json;

std::unexpected<std::string> invalid() {
  return std::unexpected(std::string("invalid_session_reply"));
}

bool update_text_valid(std::string_view text) {
  if (!display_text_valid(text)) return false;
  for (std::string_view banned : {"://", "//", ":/", ":\\", "\\\\"}) {
    if (text.find(banned) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

UpdateReply fixed_update_reply(UpdateOperation operation) {
  if (operation == UpdateOperation::check) {
    return {.update_text = std::string(page_events::kUpdateUnconfirmedText),
            .reason = "update_operation_unconfirmed",
            .version = std::nullopt,
            .status = "failed"};
  }
  return {.update_text = std::string(page_events::kUpdateCancelUnavailableText),
          .reason = "update_cancel_channel_unavailable",
          .version = std::nullopt,
          .status = "failed"};
}

std::expected<UpdateReply, std::string> map_update_reply(const Json& reply) {
  if (!reply.is_object()) return invalid();
  const std::size_t expected = reply.contains("update_version") ? 4 : 3;
  if (reply.size() != expected) return invalid();
  for (const char* name : {"update", "update_text", "update_reason"}) {
    if (!reply.contains(name)) return invalid();
  }
  UpdateReply mapped;
  const Json& word = reply.at("update");
  if (!word.is_string() || !update_status_word(word.get_ref<const std::string&>())) {
    return invalid();
  }
  mapped.status = word.get<std::string>();
  const Json& reason = reply.at("update_reason");
  if (reason.is_string() && update_reason_valid(reason.get_ref<const std::string&>())) {
    mapped.reason = reason.get<std::string>();
  } else if (!reason.is_null()) {
    return invalid();
  }
  const Json& text = reply.at("update_text");
  if (!text.is_string() || !update_text_valid(text.get_ref<const std::string&>())) {
    return invalid();
  }
  mapped.update_text = text.get<std::string>();
  if (expected == 4) {
    const Json& version = reply.at("update_version");
    if (version.is_string()) {
      const auto& v = version.get_ref<const std::string&>();
      if (v.size() > 64 || !version_chars_valid(v)) return invalid();
      if (!v.empty()) mapped.version = v;
    } else if (!version.is_null()) {
      return invalid();
    }
  }
  return mapped;
}

Json update_reply_json(const UpdateReply& reply) {
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  return Json{{"reason", text_or_null(reply.reason)},
              {"status", reply.status},
              {"update_text", reply.update_text},
              {"version", text_or_null(reply.version)}};
}

std::optional<std::string> update_result_version(const UpdateReply& reply,
                                                 const std::optional<RemoteUpdateNotice>& notice) {
  if (reply.version) return reply.version;
  if (reply.status == "disabled" || reply.status == "current" || !notice ||
      notice->status != reply.status) {
    return std::nullopt;
  }
  return notice->version;
}

Json update_notice_event(const RemoteUpdateNotice& notice) {
  return page_events::update_notice(notice);
}

}  // namespace kesu::desktop_shell::session
