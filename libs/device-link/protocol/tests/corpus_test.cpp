// The message corpus: every file under tests/data is read as its kind and written back (or
// refused with the reader's message), through the same table devlink decode uses.
#include "base/testing/tree.h"
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "device-link/protocol/inspect.h"

namespace kesu::device_link::protocol {
namespace {

struct CorpusCase {
  const char* file;  // tests/data/<file>.json
  const char* kind;
  // The written-back text, or "refused: " and the reader's message.
  const char* expected;
};

const CorpusCase
    kCorpus[] =
        {
            {"control_ping_extra", "control", R"j({"type":"ping"})j"},
            {"control_trigger", "control", R"j({"type":"temporal_trigger","request_id":"r1"})j"},
            {"control_trigger_extra", "control",
             "refused: unknown field `x`, expected `request_id`"},
            {"control_trigger_missing", "control", "refused: missing field `request_id`"},
            {"control_cancel_type_last", "control",
             R"j({"type":"temporal_cancel","request_id":"r1"})j"},
            {"control_kind_case", "control",
             "refused: unknown variant `Pause`, expected one of `action`, `temporal_prepare`, "
             "`temporal_trigger`, `temporal_read`, `temporal_cancel`, `pause`, `resume`, "
             "`frames_hold`, `frames_release`, `frames_pace`, `ping`, `app_call`, "
             "`remote_projection`, `remote_reconnect_requested` at line 1 column 15"},
            {"control_empty", "control", "refused: missing field `type` at line 1 column 2"},
            {"control_type_twice", "control",
             "refused: duplicate field `type` at line 1 column 21"},
            {"control_type_number", "control",
             "refused: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
            {"control_not_object", "control",
             R"j(refused: invalid type: string "ping", expected internally tagged enum ControlServerMessage at line 1 column 6)j"},
            {"control_pace_absent", "control",
             R"j({"type":"frames_pace","min_interval_ms":null})j"},
            {"control_pace_null", "control", R"j({"type":"frames_pace","min_interval_ms":null})j"},
            {"control_pace_value", "control", R"j({"type":"frames_pace","min_interval_ms":250})j"},
            // In the array form the optional member's place must be filled.
            {"control_pace_array_null", "control",
             R"j({"type":"frames_pace","min_interval_ms":null})j"},
            {"control_pace_array_short", "control",
             "refused: invalid length 0, expected struct variant "
             "ControlServerMessage::FramesPace with 1 element"},
            {"control_pace_negative", "control",
             "refused: invalid value: integer `-1`, expected u64"},
            {"control_pace_fraction", "control",
             "refused: invalid type: floating point `2.5`, expected u64"},
            {"control_app_call_null_arguments", "control",
             R"j({"type":"app_call","call":{"call_id":3,"tool":"t","arguments":null}})j"},
            {"control_app_call_no_arguments", "control", "refused: missing field `arguments`"},
            {"control_app_call_sorted", "control",
             R"j({"type":"app_call","call":{"call_id":3,"tool":"t","arguments":{"a":[1.5,-2,18446744073709551615,{"z":2}],"b":1}}})j"},
            {"control_app_call_125_deep", "control",
             R"j({"type":"app_call","call":{"call_id":1,"tool":"t","arguments":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}})j"},
            {"control_app_call_126_deep", "control",
             "refused: recursion limit exceeded at line 1 column 188"},
            {"control_read_array", "control", R"j({"type":"temporal_read","request_id":"r1"})j"},
            {"control_read_array_long", "control",
             "refused: invalid length 2, expected 1 element in sequence"},
            {"control_reconnect_missing", "control", "refused: missing field `session_id`"},
            {"control_reconnect", "control",
             R"j({"type":"remote_reconnect_requested","session_id":"s","peer_id":"p","reconnect_nonce":"n"})j"},
            {"control_projection_bad", "control", "refused: invalid type: null, expected a string"},
            {"control_prepare", "control",
             R"j({"type":"temporal_prepare","request":{"request_id":"r","source_id":"s","dimensions":[1920,1080],"global_origin":[-1920,0],"rect":[0,0,100,100],"duration_ms":100,"max_samples":4}})j"},
            {"control_action", "control",
             R"j({"type":"action","command":{"session_id":"s","fence":1,"command_id":"c","sequence":2,"expected_source_id":"device:ab","client_clock_id":"k","expires_at_100ns":9,"temporal_request_id":null,"action":{"type":"type_text","text":"hi","interval_ms":null},"decision":null}})j"},
            {"control_action_empty", "control", "refused: missing field `session_id`"},
            {"welcome_minimal", "welcome",
             R"j({"protocol_version":4,"session_id":"s","fence":7,"apps":false,"frame_lanes":null,"rgb_frames":null,"frames_held":null,"remote_relay_supported":null})j"},
            {"welcome_full", "welcome",
             R"j({"protocol_version":4,"session_id":"s","fence":18446744073709551615,"apps":true,"frame_lanes":2,"rgb_frames":null,"frames_held":false,"remote_relay_supported":true})j"},
            {"welcome_apps_null", "welcome",
             "refused: invalid type: null, expected a boolean at line 1 column 60"},
            {"welcome_version_range", "welcome",
             "refused: invalid value: integer `65536`, expected u16 at line 1 column 25"},
            {"welcome_unknown", "welcome",
             "refused: unknown field `extra`, expected one of `protocol_version`, `session_id`, "
             "`fence`, `apps`, `frame_lanes`, `rgb_frames`, `frames_held`, "
             "`remote_relay_supported` at line 1 column 56"},
            {"welcome_missing_order", "welcome",
             "refused: missing field `protocol_version` at line 1 column 11"},
            {"welcome_second_value", "welcome", "refused: trailing characters at line 1 column 51"},
            {"welcome_array_short", "welcome",
             R"j({"protocol_version":4,"session_id":"s","fence":7,"apps":false,"frame_lanes":null,"rgb_frames":null,"frames_held":null,"remote_relay_supported":null})j"},
            {"welcome_array_apps", "welcome",
             R"j({"protocol_version":4,"session_id":"s","fence":7,"apps":true,"frame_lanes":null,"rgb_frames":null,"frames_held":null,"remote_relay_supported":null})j"},
            {"welcome_array_cut", "welcome",
             "refused: invalid length 2, expected struct Welcome with 8 elements at line 1 column "
             "7"},
            {"welcome_array_long", "welcome", "refused: trailing characters at line 1 column 36"},
            {"temporal_samples_1", "temporal-request",
             R"j({"request_id":"r","source_id":"s","dimensions":[1920,1080],"global_origin":[-1920,0],"rect":[0,0,100,100],"duration_ms":100,"max_samples":1})j"},
            {"temporal_samples_256", "temporal-request",
             "refused: invalid value: integer `256`, expected u8 at line 1 column 141"},
            {"temporal_samples_negative", "temporal-request",
             "refused: invalid value: integer `-1`, expected u8 at line 1 column 140"},
            {"temporal_dimensions_3", "temporal-request",
             "refused: trailing characters at line 1 column 59"},
            {"temporal_rect_3", "temporal-request",
             "refused: invalid length 3, expected an array of length 4 at line 1 column 101"},
            {"temporal_rect_object", "temporal-request",
             "refused: invalid type: map, expected an array of length 4 at line 1 column 92"},
            {"temporal_duration_missing", "temporal-request",
             "refused: missing field `duration_ms` at line 1 column 122"},
            {"temporal_duration_null", "temporal-request",
             "refused: invalid type: null, expected u64 at line 1 column 124"},
            {"temporal_array", "temporal-request",
             R"j({"request_id":"r","source_id":"s","dimensions":[1,2],"global_origin":[-3,4],"rect":[5,6,7,8],"duration_ms":9,"max_samples":10})j"},
            {"projection_empty", "projection",
             R"j({"projection_epoch":0,"server_seq":0,"task_id":"","request_seq":0,"run_state":"","request_stage":"","reasoning_characters_received":0,"turn_reasoning_characters_received":0,"output_truncated":false,"retry_attempt":0,"continuation_reason":"","resolving_physical_action":false,"response":"","public_response_revision":0,"error":""})j"},
            {"projection_array", "projection", R"j({"projection_epoch":5,"server_seq":9,"task_id":"","request_seq":0,"run_state":"","request_stage":"","reasoning_characters_received":0,"turn_reasoning_characters_received":0,"output_truncated":false,"retry_attempt":0,"continuation_reason":"","resolving_physical_action":false,"response":"","public_response_revision":0,"error":""})j"},
            {"projection_array_long", "projection",
             "refused: trailing characters at line 1 column 46"},
            {"projection_retry_range", "projection",
             "refused: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
            {"projection_error_null", "projection",
             "refused: invalid type: null, expected a string at line 1 column 13"},
            {"projection_unknown", "projection",
             "refused: unknown field `task`, expected one of `projection_epoch`, `server_seq`, "
             "`task_id`, `request_seq`, `run_state`, `request_stage`, "
             "`reasoning_characters_received`, `turn_reasoning_characters_received`, "
             "`output_truncated`, `retry_attempt`, `continuation_reason`, "
             "`resolving_physical_action`, `response`, `public_response_revision`, `error` at line "
             "1 column 7"},
            {"frames_keyframe_extra", "frames", R"j({"type":"keyframe_required"})j"},
            {"frames_accepted", "frames",
             R"j({"type":"accepted","source_id":"device:ab","revision":12,"rgba_sha256":"00ff"})j"},
            {"frames_accepted_type_last", "frames",
             R"j({"type":"accepted","source_id":"device:ab","revision":12,"rgba_sha256":"00ff"})j"},
            {"frames_accepted_extra", "frames",
             "refused: unknown field `z`, expected one of `source_id`, `revision`, `rgba_sha256`"},
            {"frames_accepted_negative", "frames",
             "refused: invalid value: integer `-1`, expected u64"},
            {"frames_accepted_fraction", "frames",
             "refused: invalid type: floating point `3`, expected u64"},
            {"frames_unavailable_missing", "frames", "refused: missing field `observed_100ns`"},
            {"frames_unavailable_twice", "frames", "refused: duplicate field `observed_100ns`"},
            {"frames_refused_empty_message", "frames",
             R"j({"type":"capacity_refused","code":"region_frame_memory_capacity_exceeded","message":""})j"},
            {"frames_variant_name", "frames",
             "refused: unknown variant `Accepted`, expected one of `capture_unavailable_accepted`, "
             "`accepted`, `keyframe_required`, `capacity_refused` at line 1 column 18"},
            {"frames_type_frame", "frames",
             "refused: unknown variant `frame`, expected one of `capture_unavailable_accepted`, "
             "`accepted`, `keyframe_required`, `capacity_refused` at line 1 column 15"},
            {"frames_no_type", "frames", "refused: missing field `type` at line 1 column 17"},
            {"frames_type_null", "frames",
             "refused: invalid type: null, expected variant identifier at line 1 column 12"},
            {"frames_array_short", "frames",
             "refused: invalid length 2, expected struct variant FrameServerMessage::Accepted with "
             "3 elements"},
            {"frames_array", "frames",
             R"j({"type":"capacity_refused","code":"frame_metadata_out_of_bounds","message":"too big"})j"},
            {"frames_number", "frames",
             "refused: invalid type: integer `5`, expected internally tagged enum "
             "FrameServerMessage at line 1 column 1"},
            {"frames_trailing", "frames", "refused: trailing characters at line 1 column 30"},
            {"relay_open_type_last", "relay", R"j({"type":"open","stream":3})j"},
            {"relay_open_extra", "relay", "refused: unknown field `x`, expected `stream`"},
            {"relay_open_missing", "relay", "refused: missing field `stream`"},
            {"relay_open_negative", "relay", "refused: invalid value: integer `-1`, expected u64"},
            {"relay_open_fraction", "relay",
             "refused: invalid type: floating point `3`, expected u64"},
            {"relay_open_string", "relay", "refused: invalid type: string, expected u64"},
            {"relay_open_above_range", "relay",
             "refused: invalid value: integer `18446744073709551616`, expected u64"},
            {"relay_direct_no_authorization", "relay", "refused: missing field `authorization`"},
            {"relay_direct_no_images", "relay",
             R"j({"type":"direct_open","stream":1,"path":"/v1/chat/completions","authorization":"<redacted>","template_bytes":5,"images":[]})j"},
            {"relay_direct_images", "relay",
             R"j({"type":"direct_open","stream":1,"path":"/v1/chat/completions","authorization":"<redacted>","template_bytes":5,"images":[{"index":0,"revision":4,"frame_rgba_sha256":null,"rect":[-5,-6,10,10],"sent_size":[5,5],"png_sha256":"ab","encoding":null},{"index":1,"revision":4,"frame_rgba_sha256":null,"rect":[-5,-6,10,10],"sent_size":[5,5],"png_sha256":"ab","encoding":"opaque_rgb_catmull_rom"},{"index":2,"revision":4,"frame_rgba_sha256":"cd","rect":[-5,-6,10,10],"sent_size":[5,5],"png_sha256":"ab","encoding":"opaque_rgb_catmull_rom"},{"index":3,"revision":4,"frame_rgba_sha256":null,"rect":[-5,-6,10,10],"sent_size":[5,5],"png_sha256":"ab","encoding":"rgba_triangle"},{"index":4,"revision":5,"frame_rgba_sha256":null,"rect":[0,0,1,1],"sent_size":[1,1],"png_sha256":"ef","encoding":"rgba_triangle"}]})j"},
            {"relay_direct_rect_3", "relay",
             "refused: invalid length 3, expected an array of length 4"},
            {"relay_direct_rect_5", "relay",
             "refused: invalid length 5, expected 4 elements in sequence"},
            {"relay_direct_sent_negative", "relay",
             "refused: invalid value: integer `-5`, expected u32"},
            {"relay_direct_sent_large", "relay",
             "refused: invalid value: integer `4294967296`, expected u32"},
            {"relay_direct_encoding_unknown", "relay",
             "refused: unknown variant `lanczos`, expected `rgba_triangle` or "
             "`opaque_rgb_catmull_rom`"},
            {"relay_direct_encoding_index_2", "relay",
             "refused: invalid value: integer `2`, expected variant index 0 <= i < 2"},
            {"relay_direct_encoding_bool", "relay",
             "refused: invalid type: boolean `true`, expected string or map"},
            {"relay_direct_image_unknown", "relay",
             "refused: unknown field `quality`, expected one of `index`, `revision`, "
             "`frame_rgba_sha256`, `rect`, `sent_size`, `png_sha256`, `encoding`"},
            {"relay_direct_image_missing", "relay", "refused: missing field `png_sha256`"},
            {"relay_direct_image_string", "relay",
             "refused: invalid type: string, expected struct DirectImage"},
            {"relay_direct_image_array_short", "relay",
             "refused: invalid length 6, expected struct DirectImage with 7 elements"},
            {"relay_direct_authorization_type", "relay",
             "refused: invalid type: integer `7`, expected a string"},
            {"relay_direct_path_type", "relay", "refused: invalid type: string, expected u64"},
            {"relay_keep_empty", "relay", R"j({"type":"frames_keep","revisions":[]})j"},
            {"relay_keep_repeat", "relay", R"j({"type":"frames_keep","revisions":[5,5]})j"},
            {"relay_variant_case", "relay",
             "refused: unknown variant `Open`, expected one of `open`, `close`, `direct_open`, "
             "`direct_cancel`, `frames_keep` at line 1 column 14"},
            {"relay_reply_kind", "relay",
             "refused: unknown variant `opened`, expected one of `open`, `close`, `direct_open`, "
             "`direct_cancel`, `frames_keep` at line 1 column 16"},
            {"relay_close_array", "relay", R"j({"type":"close","stream":9})j"},
            {"relay_close_array_short", "relay",
             "refused: invalid length 0, expected struct variant RelayServerMessage::Close with 1 "
             "element"},
            {"relay_close_array_long", "relay",
             "refused: invalid length 2, expected 1 element in sequence"},
            {"relay_type_twice", "relay", "refused: duplicate field `type` at line 1 column 21"},
            {"relay_type_number", "relay",
             "refused: invalid type: integer `4`, expected variant identifier at line 1 column 9"},
            {"relay_empty_array", "relay", "refused: missing field `type` at line 1 column 2"},
            {"relay_empty", "relay", "refused: EOF while parsing a value at line 2 column 0"},
            {"relay_string", "relay",
             "refused: invalid type: string, expected internally tagged enum RelayServerMessage at "
             "line 1 column 6"},
            {"device_config", "device-config",
             R"j({"endpoint":"https://service.example","tenant_id":"t","device_id":"d"})j"},
            {"device_config_extra", "device-config",
             "refused: unknown field `x`, expected one of `endpoint`, `tenant_id`, `device_id` at "
             "line 1 column 73"},
            {"device_config_array", "device-config",
             R"j({"endpoint":"e","tenant_id":"t","device_id":"d"})j"},
            {"device_config_missing", "device-config",
             "refused: missing field `tenant_id` at line 1 column 16"},
            {"choice_absent", "choice", R"j({"connectors":[]})j"},
            {"choice_null", "choice",
             "refused: invalid type: null, expected a sequence at line 1 column 18"},
            {"choice_not_string", "choice",
             "refused: invalid type: integer `1`, expected a string at line 1 column 20"},
            {"choice_shell_members", "choice", R"j({"connectors":["a","a"]})j"},
            {"manifest_connector_null", "manifest",
             R"j({"id":"p","kind":"connector","connector":null})j"},
            {"manifest_connector_absent", "manifest",
             R"j({"id":"p","kind":"connector","connector":null})j"},
            {"manifest_spec_no_transport", "manifest",
             "refused: missing field `transport` at line 1 column 56"},
            {"manifest_spec_full", "manifest",
             R"j({"id":"p","kind":"connector","connector":{"transport":"stdio","url":null,"command":"bin/x","args":["--a"],"secrets":[{"name":"K","header":null,"env":"E","prefix":null},{"name":"N","header":"H","env":null,"prefix":null}]}})j"},
            {"manifest_args_null", "manifest",
             "refused: invalid type: null, expected a sequence at line 1 column 73"},
            {"remote_manifest", "remote-manifest",
             R"j({"schema":1,"id":"vaxo.remote-control","kind":"remote_control","remote_control":{"mode":"builtin_e2e_v1"}})j"},
            {"remote_manifest_schema_string", "remote-manifest",
             R"j(refused: invalid type: string "1", expected u32 at line 1 column 13)j"},
            {"remote_manifest_no_section", "remote-manifest",
             R"j({"schema":2,"id":"vaxo.remote-control","kind":"remote_control","remote_control":null})j"},
            {"mint_pair_extra", "mint-pair",
             R"j({"session_id":"s","expires_at_ms":1700000000000})j"},
            {"mint_pair_negative", "mint-pair",
             "refused: invalid value: integer `-5`, expected u64 at line 1 column 36"},
            {"mint_pair_fraction", "mint-pair",
             "refused: invalid type: floating point `5.5`, expected u64 at line 1 column 37"},
            {"bom", "device-config", "refused: expected value at line 1 column 1"},
};

std::string read_case(const std::string& name) {
  std::ifstream in(
      kesu::testing::source_dir() + "/libs/device-link/protocol/tests/data/" + name + ".json",
      std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MessageCorpus, EachFileReadsAsExpected) {
  for (const auto& c : kCorpus) {
    SCOPED_TRACE(c.file);
    const auto* kind = inspect::find(c.kind);
    ASSERT_NE(kind, nullptr) << c.kind;
    auto back = kind->decode(read_case(c.file));
    const std::string got = back ? *back : "refused: " + back.error();
    EXPECT_EQ(got, c.expected);
  }
}

// A relay message's authorization never reaches a refusal or the written-back text.
TEST(MessageCorpus, RelaySecretsStayOut) {
  for (const auto& c : kCorpus) {
    if (std::string(c.kind) != "relay") continue;
    SCOPED_TRACE(c.file);
    auto back = inspect::find("relay")->decode(read_case(c.file));
    const std::string got = back ? *back : back.error();
    EXPECT_EQ(got.find("sk-"), std::string::npos);
  }
}

}  // namespace
}  // namespace kesu::device_link::protocol
