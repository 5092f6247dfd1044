// Close frames to end reasons, and which failures lead to another attachment.
#include <gtest/gtest.h>

#include "device-agent/link/end_reasons.h"

namespace kesu::device_agent::link {
namespace {

TEST(LinkEndReason, CloseFramesToEndReasons) {
  struct Case {
    std::optional<CloseFrame> close;
    std::string_view reason;
  };
  const Case cases[] = {
      {CloseFrame{1008, "same_device_active"}, "link_refused"},
      {CloseFrame{1008, "account_device_active"}, "link_refused"},
      {CloseFrame{1008, "region_device_capacity"}, "link_refused"},
      {CloseFrame{1008, "account_signed_in_elsewhere"}, "link_refused"},
      {CloseFrame{1000, "same_device_active"}, "link_disconnected"},
      {CloseFrame{1008, "Same_device_active"}, "link_disconnected"},
      {CloseFrame{1008, " same_device_active"}, "link_disconnected"},
      {CloseFrame{1008, "link_resume_refused"}, "link_resume_refused"},
      {CloseFrame{1011, "link_resume_refused"}, "link_disconnected"},
      {CloseFrame{1008, "client_update_required:0.4.33"}, "client_update_required"},
      {CloseFrame{1008, "client_update_required:00001.2.99999"}, "client_update_required"},
      {CloseFrame{1008, "client_update_required:1.2"}, "link_disconnected"},
      {CloseFrame{1008, "client_update_required:1.2.3.4"}, "link_disconnected"},
      {CloseFrame{1008, "client_update_required:1.2.123456"}, "link_disconnected"},
      {CloseFrame{1008, "client_update_required:1.2.a3"}, "link_disconnected"},
      {CloseFrame{1008, "client_update_required:1..3"}, "link_disconnected"},
      {CloseFrame{1008, "client_update_required:"}, "link_disconnected"},
      {CloseFrame{1008, ""}, "link_disconnected"},
      {std::nullopt, "link_disconnected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_end_reason(c.close), c.reason) << (c.close ? c.close->reason : "(none)");
  }
}

TEST(LinkEndReason, OnlyTheSixLinkFailuresAreResumable) {
  for (auto code : {"link_timeout", "connect_failed", "connect_timeout", "link_disconnected",
                    "frames_disconnected", "frames_heartbeat_timeout"})
    EXPECT_TRUE(is_resumable_link_error(code)) << code;
  for (auto code : {"link_refused", "link_resume_refused", "client_update_required",
                    "invalid_device_token", "release_not_available", "tls_required",
                    "invalid_session_welcome", "lane_closed", "", "link_timeout "})
    EXPECT_FALSE(is_resumable_link_error(code)) << code;
}

}  // namespace
}  // namespace kesu::device_agent::link
