// Writers and readers of the service, relay and agent-file records beyond the message corpus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <vector>
#include "base/testing/scratch_dir.h"

#include "device-link/protocol/agent_files.h"
#include "device-link/protocol/frames_channel.h"
#include "device-link/protocol/relay_messages.h"
#include "device-link/protocol/welcome.h"

namespace kesu::device_link::protocol {
namespace {

namespace fs = std::filesystem;

TEST(RelayClientMessage, WritesTypeFirstAndMembersInOrder) {
  using M = RelayClientMessage;
  struct Case {
    M message;
    const char* text;
  };
  const Case cases[] = {
      {{M::Opened{7}}, R"({"type":"opened","stream":7})"},
      {{M::OpenFailed{7, "tunnel_refused"}},
       R"({"type":"open_failed","stream":7,"code":"tunnel_refused"})"},
      {{M::Closed{0}}, R"({"type":"closed","stream":0})"},
      {{M::DirectRefused{18446744073709551615u, "path_refused"}},
       R"({"type":"direct_refused","stream":18446744073709551615,"code":"path_refused"})"},
      {{M::DirectHead{7, 200, std::nullopt, std::nullopt, 1234, 85}},
       R"({"type":"direct_head","stream":7,"status":200,"content_type":null,"request_id":null,"upload_bytes":1234,"ms_until_headers":85})"},
      {{M::DirectHead{7, 429, "text/event-stream", "req\t\"1\"\x01\xc3\xa9", 0, 0}},
       "{\"type\":\"direct_head\",\"stream\":7,\"status\":429,\"content_type\":\"text/"
       "event-stream\","
       "\"request_id\":\"req\\t\\\"1\\\"\\u0001\xc3\xa9\",\"upload_bytes\":0,\"ms_until_headers\":"
       "0}"},
      {{M::OpenFailed{1, "\b\f\n\r\x1f\x7f\\/"}},
       "{\"type\":\"open_failed\",\"stream\":1,\"code\":\"\\b\\f\\n\\r\\u001f\x7f\\\\/\"}"},
      {{M::DirectEnded{7, true}}, R"({"type":"direct_ended","stream":7,"complete":true})"},
      {{M::DirectEnded{7, false}}, R"({"type":"direct_ended","stream":7,"complete":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_relay_client_message(c.message), c.text);
}

TEST(RelayServerMessage, DirectOpenKeepsTheAuthorizationAsASecret) {
  auto m = RelayServerMessage::deserialize(
      R"({"images":[],"type":"direct_open","stream":4,"path":"/v1/chat/completions","authorization":"Bearer sk-1","template_bytes":9} )");
  ASSERT_TRUE(m);
  const auto& open = std::get<RelayServerMessage::DirectOpen>(m->kind);
  EXPECT_EQ(open.authorization.view(), "Bearer sk-1");
  EXPECT_EQ(open.template_bytes, 9u);
  EXPECT_TRUE(open.images.empty());
}

TEST(FrameServerMessage, VariantReadersTakeTheFieldsBesideTheTag) {
  json::Content content;
  auto root = json::read_content(
      R"([{"observed_100ns":9},{"source_id":"s","revision":2,"rgba_sha256":"ab"},["c","m"],)"
      R"({"revision":2,"source_id":"s"},{"observed_100ns":1,"type":"x"}])",
      content);
  ASSERT_TRUE(root);
  std::vector<std::uint32_t> nodes;
  for (std::uint32_t n = *root + 1; n != 0; n = content.nodes[n].next) nodes.push_back(n);
  ASSERT_EQ(nodes.size(), 5u);
  using F = FrameServerMessage;
  EXPECT_EQ(F::deserialize_capture_unavailable_accepted(content, nodes[0]).value().observed_100ns,
            9u);
  EXPECT_EQ(F::deserialize_accepted(content, nodes[1]).value(), (F::Accepted{"s", 2, "ab"}));
  EXPECT_EQ(F::deserialize_capacity_refused(content, nodes[2]).value(),
            (F::CapacityRefused{"c", "m"}));
  EXPECT_EQ(F::deserialize_accepted(content, nodes[3]).error().message,
            "missing field `rgba_sha256`");
  EXPECT_EQ(F::deserialize_capture_unavailable_accepted(content, nodes[4]).error().message,
            "unknown field `type`, expected `observed_100ns`");
}

TEST(DirectImages, ReadFromAParsedMessageWithEveryEncodingForm) {
  auto images = read_direct_images(R"([
    {"index":0,"revision":1,"rect":[-5,-6,10,10],"sent_size":[5,5],"png_sha256":"a"},
    {"index":1,"revision":1,"rect":[0,0,1,1],"sent_size":[1,1],"png_sha256":"a","encoding":null,"frame_rgba_sha256":null},
    {"index":2,"revision":1,"rect":[0,0,1,1],"sent_size":[1,1],"png_sha256":"a","encoding":"opaque_rgb_catmull_rom"},
    {"index":3,"revision":1,"rect":[0,0,1,1],"sent_size":[1,1],"png_sha256":"a","encoding":0},
    {"index":4,"revision":1,"rect":[0,0,1,1],"sent_size":[1,1],"png_sha256":"a","encoding":{"opaque_rgb_catmull_rom":{}}},
    [5,2,"ff",[1,2,3,4],[3,4],"b",{"rgba_triangle":null}]
  ])");
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 6u);
  using E = NativeImageEncoding;
  EXPECT_EQ((*images)[0].rect, (std::array<std::int64_t, 4>{-5, -6, 10, 10}));
  EXPECT_FALSE((*images)[0].encoding);
  EXPECT_FALSE((*images)[1].encoding);
  EXPECT_FALSE((*images)[1].frame_rgba_sha256);
  EXPECT_EQ((*images)[2].encoding, E::OpaqueRgbCatmullRom);
  EXPECT_EQ((*images)[3].encoding, E::RgbaTriangle);
  EXPECT_EQ((*images)[4].encoding, E::OpaqueRgbCatmullRom);
  EXPECT_EQ((*images)[5], (DirectImage{5, 2, "ff", {1, 2, 3, 4}, {3, 4}, "b", E::RgbaTriangle}));

  EXPECT_TRUE(read_direct_images("[]").value().empty());
  const std::string head =
      R"([{"index":0,"revision":1,"rect":[0,0,1,1],"sent_size":[1,1],"png_sha256":"a",)";
  const std::pair<std::string, std::string> refused[] = {
      {head + R"("encoding":{"rgba_triangle":1}}])", "invalid type: integer `1`, expected unit"},
      {head + R"("encoding":{"a":null,"b":null}}])",
       "invalid value: map, expected map with a single key"},
      // Any number but 0 and 1 is an invalid value.
      {head + R"("encoding":2}])", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {head + R"("encoding":-1}])",
       "invalid value: integer `-1`, expected variant index 0 <= i < 2"},
      {head + R"("encoding":1.0}])",
       "invalid value: floating point `1`, expected variant index 0 <= i < 2"},
      {head + R"("encoding":18446744073709551616}])",
       "invalid value: integer `18446744073709551616`, expected variant index 0 <= i < 2"},
      {R"([[0,1,null,[0,0,1,1,1],[1,1],"a",null]])",
       "invalid length 5, expected 4 elements in sequence"},
      {R"([7])", "invalid type: integer `7`, expected struct DirectImage"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, message] : refused) {
    auto images = read_direct_images(text);
    ASSERT_FALSE(images) << text;
    EXPECT_EQ(images.error().message, message) << text;
  }
}

TEST(NativeImageEncoding, StandaloneReaderTakesTheNameOnly) {
  EXPECT_EQ(read_native_image_encoding(R"( "rgba_triangle" )").value(),
            NativeImageEncoding::RgbaTriangle);
  EXPECT_EQ(read_native_image_encoding(R"("opaque_rgb_catmull_rom")").value(),
            NativeImageEncoding::OpaqueRgbCatmullRom);
  EXPECT_EQ(read_native_image_encoding(R"("RGBA_TRIANGLE")").error().message,
            "unknown variant `RGBA_TRIANGLE`, expected `rgba_triangle` or `opaque_rgb_catmull_rom` "
            "at line 1 column 15");
  EXPECT_FALSE(read_native_image_encoding("0"));
  EXPECT_FALSE(read_native_image_encoding(R"({"rgba_triangle":null})"));
}

TEST(Welcome, NullAndAbsentBothLeaveAMemberUnstated) {
  auto absent = Welcome::deserialize(R"({"protocol_version":4,"session_id":"s","fence":7})");
  auto nulls = Welcome::deserialize(
      R"({"protocol_version":4,"session_id":"s","fence":7,"frame_lanes":null,"rgb_frames":null,"frames_held":null,"remote_relay_supported":null})");
  ASSERT_TRUE(absent);
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*absent, *nulls);
  EXPECT_FALSE(absent->apps);
  EXPECT_FALSE(absent->frame_lanes);
}

TEST(ControlServerMessage, AppCallArgumentsKeepNumbersExact) {
  auto m = ControlServerMessage::deserialize(
      R"({"type":"app_call","call":{"call_id":18446744073709551615,"tool":"search","arguments":{"q":"x","n":-9223372036854775808,"big":18446744073709551616,"q":"y"}}})");
  ASSERT_TRUE(m) << m.error().message;
  const auto& call = std::get<ControlServerMessage::AppCall>(m->kind).call;
  EXPECT_EQ(call.call_id, 18446744073709551615u);
  EXPECT_EQ(call.arguments["q"], "y");
  EXPECT_EQ(call.arguments["n"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(call.arguments["big"].is_number_float());
}

TEST(AppTool, SerializeAppendsCompactDescriptor) {
  std::string out = "[";
  const AppTool search{"search", "Finds \"things\"", json::FreeValue::object()};
  ASSERT_TRUE(search.serialize(out));
  out += ",";
  const AppTool t{
      "t", "",
      json::FreeValue::parse(R"({"type":"object","properties":{"b":{},"a":{"type":"string"}}})")};
  ASSERT_TRUE(t.serialize(out));
  EXPECT_EQ(
      out,
      R"([{"name":"search","description":"Finds \"things\"","input_schema":{}},)"
      R"({"name":"t","description":"","input_schema":{"properties":{"a":{"type":"string"},"b":{}},"type":"object"}})");
}

TEST(AgentFiles, SectionReadersTakeNullAsNone) {
  EXPECT_EQ(Spec::deserialize("null").value(), std::nullopt);
  EXPECT_EQ(Spec::deserialize(R"({"transport":"http","url":"https://x"})").value()->url,
            "https://x");
  EXPECT_EQ(RemoteControlManifestSpec::deserialize("null").value(), std::nullopt);
  EXPECT_EQ(RemoteControlManifestSpec::deserialize(R"({"mode":"builtin_e2e_v1"})").value()->mode,
            "builtin_e2e_v1");
  auto secrets =
      SecretSpec::deserialize_list(R"([{"name":"K","prefix":"Bearer "},["N",null,"ENV"]])");
  ASSERT_TRUE(secrets);
  EXPECT_EQ((*secrets)[0], (SecretSpec{"K", std::nullopt, std::nullopt, "Bearer "}));
  EXPECT_EQ((*secrets)[1], (SecretSpec{"N", std::nullopt, "ENV", std::nullopt}));
  EXPECT_FALSE(SecretSpec::deserialize_list("null"));
}

class PluginsChoiceFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "plugins-choice.json"; }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  kesu::testing::ScratchDir scratch_{"choice_test"};
  const fs::path dir_ = scratch_.root();
};

TEST_F(PluginsChoiceFile, ReadsOnlyBoundedRegularFiles) {
  EXPECT_FALSE(read_plugins_choice(file()));  // missing
  write(R"({"connectors":["github","files"],"theme":"dark"})");
  EXPECT_EQ(read_plugins_choice(file()), (Choice{{"github", "files"}}));
  write(R"({"connectors":null})");
  EXPECT_FALSE(read_plugins_choice(file()));

  // Exactly at the limit is read; one byte more is not.
  std::string padded = R"({"connectors":["a"]})";
  padded.append(Choice::kMaxFileBytes - padded.size(), ' ');
  write(padded);
  EXPECT_EQ(read_plugins_choice(file()), (Choice{{"a"}}));
  write(padded + " ");
  EXPECT_FALSE(read_plugins_choice(file()));

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(read_plugins_choice(file()));
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_FALSE(read_plugins_choice(file()));  // returns at once instead of waiting for a writer
}

}  // namespace
}  // namespace kesu::device_link::protocol
