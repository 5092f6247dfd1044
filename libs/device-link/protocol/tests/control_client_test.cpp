// The Hello and the control-channel messages the agent writes, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "device-link/protocol/control_client.h"

namespace kesu::device_link::protocol {
namespace {

using M = ControlClientMessage;

const SessionIdentity kIdentity{"t1", "d1", "s1", "c1"};

constexpr const char* kCapabilities =
    R"("capabilities":{"platform":"macos","architecture":"x86_64","client_version":"0.4.32",)"
    R"("rgba_frames":true,"mechanical_input":true,"native_temporal_capture":true})";

TEST(Hello, FirstAndResumedForms) {
  auto first = Hello::for_session(kIdentity, DeviceStartKind::user);
  const std::string prefix = std::string(R"({"protocol_version":4,)") + kCapabilities +
                             R"(,"tenant_id":"t1","device_id":"d1","session_id":"s1",)"
                             R"("client_clock_id":"c1",)";
  EXPECT_EQ(encode_hello(first).value(), prefix + R"("start":"user"})");

  auto resumed = first;
  resumed.start = DeviceStartKind::automatic;
  resumed.resume = HelloResume{7};
  EXPECT_EQ(encode_hello(resumed).value(), prefix + R"("start":"automatic","resume":{"fence":7}})");

  // What the service peer reads back is what was sent, the identity included.
  auto read = Hello::deserialize(encode_hello(resumed).value());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, resumed);
  EXPECT_EQ(read->identity().session_id, "s1");
}

TEST(ControlClientMessage, EveryKindInItsWireForm) {
  action::ActionReceipt bare{"s1",
                             7,
                             "cmd-1",
                             3,
                             "c1",
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             false,
                             action::ActionOutcome::Rejected,
                             "locally_paused"};
  action::ActionReceipt full{
      "s1", 7, "cmd-2", 4, "c1", "device:ab", 10, 20, true, action::ActionOutcome::Executed, "ok"};
  AppTool tool{"fs__read", "Reads \"a\" file", nlohmann::json::parse(R"({"type":"object","a":1})")};
  struct Case {
    M message;
    const char* text;
  };
  const Case cases[] = {
      {{M::UserQuit{}}, R"({"type":"user_quit"})"},
      {{M::Receipt{bare}},
       R"({"type":"receipt","receipt":{"session_id":"s1","fence":7,"command_id":"cmd-1",)"
       R"("sequence":3,"client_clock_id":"c1","source_id":null,"begun_100ns":null,)"
       R"("completed_100ns":null,"entered_input":false,"outcome":"rejected",)"
       R"("code":"locally_paused"}})"},
      {{M::Receipt{full}},
       R"({"type":"receipt","receipt":{"session_id":"s1","fence":7,"command_id":"cmd-2",)"
       R"("sequence":4,"client_clock_id":"c1","source_id":"device:ab","begun_100ns":10,)"
       R"("completed_100ns":20,"entered_input":true,"outcome":"executed","code":"ok"}})"},
      {{M::Paused{true}}, R"({"type":"paused","paused":true})"},
      {{M::TemporalPrepared{"r1"}}, R"({"type":"temporal_prepared","request_id":"r1"})"},
      {{M::TemporalTriggered{"r1"}}, R"({"type":"temporal_triggered","request_id":"r1"})"},
      {{M::TemporalCancelled{"r1"}}, R"({"type":"temporal_cancelled","request_id":"r1"})"},
      {{M::TemporalFailed{"r1", "trigger_failed"}},
       R"({"type":"temporal_failed","request_id":"r1","code":"trigger_failed"})"},
      {{M::Pong{}}, R"({"type":"pong"})"},
      {{M::AppTools{}}, R"({"type":"app_tools","tools":[]})"},
      {{M::AppTools{{tool}}},
       R"({"type":"app_tools","tools":[{"name":"fs__read","description":"Reads \"a\" file",)"
       R"("input_schema":{"a":1,"type":"object"}}]})"},
      {{M::AppResult{{18446744073709551615u, false, {{"error", "no_application_connected"}}}}},
       R"({"type":"app_result","result":{"call_id":18446744073709551615,"ok":false,)"
       R"("content":{"error":"no_application_connected"}}})"},
      {{M::RemoteTaskSubmit{"p1", "Phone", "open the mail"}},
       R"({"type":"remote_task_submit","peer_id":"p1","peer_label":"Phone","content":"open the mail"})"},
      {{M::RemoteStop{"p1", "peer_stop"}},
       R"({"type":"remote_stop","peer_id":"p1","reason":"peer_stop"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_control_client_message(c.message).value(), c.text);
    auto read = ControlClientMessage::deserialize(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(*read, c.message) << c.text;
  }
}

TEST(ControlClientMessage, ATextThatIsNotUtf8IsRefused) {
  M message{M::TemporalFailed{"r\xff", "code"}};
  EXPECT_FALSE(encode_control_client_message(message));
}

}  // namespace
}  // namespace kesu::device_link::protocol
