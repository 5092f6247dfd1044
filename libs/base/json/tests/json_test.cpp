#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"

namespace json = kesu::base::json;

namespace sample {

// A few records in the shapes the system's records take.
struct MarketSourceRecord {
  std::string id, name, url;
  std::optional<std::string> public_key_b64;
};
constexpr auto json_record(json::For<MarketSourceRecord>) {
  using R = MarketSourceRecord;
  return json::record<R>("MarketSourceRecord", json::field("id", &R::id),
                         json::field("name", &R::name), json::field("url", &R::url),
                         json::field("public_key_b64", &R::public_key_b64, json::defaulted));
}

struct RemoteUpdateNotice {
  std::uint32_t schema = 0;
  std::string version;
};
constexpr auto json_record(json::For<RemoteUpdateNotice>) {
  using R = RemoteUpdateNotice;
  return json::record<R>("RemoteUpdateNotice", json::field("schema", &R::schema),
                         json::field("version", &R::version));
}

// Defaulted members in the middle: an array form ending there names the next required one.
struct Manifest {
  std::uint32_t schema = 0;
  std::string id, name, version, author, description, kind;
  std::optional<std::string> companion;
};
constexpr auto json_record(json::For<Manifest>) {
  using R = Manifest;
  return json::record<R>("Manifest", json::field("schema", &R::schema), json::field("id", &R::id),
                         json::field("name", &R::name), json::field("version", &R::version),
                         json::field("author", &R::author, json::defaulted),
                         json::field("description", &R::description, json::defaulted),
                         json::field("kind", &R::kind),
                         json::field("companion", &R::companion, json::defaulted));
}

struct Welcome {
  std::uint16_t protocol_version = 0;
  std::string session_id;
  std::uint64_t fence = 0;
  bool apps = false;
  std::optional<std::uint16_t> frame_lanes;
};
constexpr auto json_record(json::For<Welcome>) {
  using R = Welcome;
  return json::record<R>("Welcome", json::field("protocol_version", &R::protocol_version),
                         json::field("session_id", &R::session_id), json::field("fence", &R::fence),
                         json::field("apps", &R::apps, json::defaulted),
                         json::field("frame_lanes", &R::frame_lanes, json::defaulted));
}

struct Choice {
  std::vector<std::string> connectors;
  std::int64_t offset = -5;
};
constexpr auto json_record(json::For<Choice>) {
  return json::record<Choice>("Choice",
                              json::field("connectors", &Choice::connectors, json::defaulted),
                              json::field("offset", &Choice::offset, json::defaulted))
      .ignore_unknown();
}

enum class MouseButton { left, right, middle, back, forward };
constexpr auto json_enum(json::For<MouseButton>) {
  return json::enumeration<MouseButton>("MouseButton",
                                        {"left", "right", "middle", "back", "forward"})
      .accept_empty_payload();
}
enum class Encoding { rgba_triangle, opaque_rgb_catmull_rom };
constexpr auto json_enum(json::For<Encoding>) {
  return json::enumeration<Encoding>("NativeImageEncoding",
                                     {"rgba_triangle", "opaque_rgb_catmull_rom"})
      .accept_index();
}

struct DecisionRegion {
  std::array<std::int32_t, 4> rect{};
  std::string luma;
  std::optional<std::array<std::int32_t, 4>> core_rect;
};
constexpr auto json_record(json::For<DecisionRegion>) {
  using R = DecisionRegion;
  return json::record<R>("DecisionRegion", json::field("rect", &R::rect),
                         json::field("luma", &R::luma),
                         json::field("core_rect", &R::core_rect, json::defaulted));
}

namespace action {
struct ClickAt {
  std::int32_t x = 0, y = 0;
};
constexpr auto json_record(json::For<ClickAt>) {
  return json::record<ClickAt>("Action::ClickAt", json::field("x", &ClickAt::x),
                               json::field("y", &ClickAt::y))
      .struct_variant();
}
struct MoveTo {
  std::int32_t x = 0, y = 0;
};
constexpr auto json_record(json::For<MoveTo>) {
  return json::record<MoveTo>("Action::MoveTo", json::field("x", &MoveTo::x),
                              json::field("y", &MoveTo::y))
      .struct_variant();
}
struct TypeText {
  std::string text;
  std::optional<std::uint64_t> interval_ms;
};
constexpr auto json_record(json::For<TypeText>) {
  return json::record<TypeText>("Action::TypeText", json::field("text", &TypeText::text),
                                json::field("interval_ms", &TypeText::interval_ms, json::defaulted))
      .struct_variant();
}
struct MouseClickAt {
  std::int32_t x = 0, y = 0;
  MouseButton button{};
  std::uint8_t clicks = 0;
};
constexpr auto json_record(json::For<MouseClickAt>) {
  using R = MouseClickAt;
  return json::record<R>("Action::MouseClickAt", json::field("x", &R::x), json::field("y", &R::y),
                         json::field("button", &R::button), json::field("clicks", &R::clicks))
      .struct_variant();
}
}  // namespace action
struct Action
    : std::variant<action::ClickAt, action::MoveTo, action::TypeText, action::MouseClickAt> {
  using variant::variant;
};
constexpr auto json_tagged(json::For<Action>) {
  return json::tagged<Action>("Action", "type",
                              {"click_at", "move_to", "type_text", "mouse_click_at"})
      .accept_index();
}

struct ActionCommand {
  std::string command_id;
  Action action;
  std::optional<DecisionRegion> decision;
};
constexpr auto json_record(json::For<ActionCommand>) {
  using R = ActionCommand;
  return json::record<R>("ActionCommand", json::field("command_id", &R::command_id),
                         json::field("action", &R::action),
                         json::field("decision", &R::decision, json::defaulted));
}

namespace control {
struct ActionMessage {
  ActionCommand command;
};
constexpr auto json_record(json::For<ActionMessage>) {
  return json::record<ActionMessage>("ControlServerMessage::Action",
                                     json::field("command", &ActionMessage::command))
      .struct_variant();
}
struct Ping {};
struct AppCall {
  std::uint64_t call_id = 0;
  json::FreeValue arguments;
};
constexpr auto json_record(json::For<AppCall>) {
  return json::record<AppCall>("AppCall", json::field("call_id", &AppCall::call_id),
                               json::field("arguments", &AppCall::arguments));
}
struct AppCallMessage {
  AppCall call;
};
constexpr auto json_record(json::For<AppCallMessage>) {
  return json::record<AppCallMessage>("ControlServerMessage::AppCall",
                                      json::field("call", &AppCallMessage::call))
      .struct_variant();
}
struct Image {
  std::uint32_t index = 0;
  std::optional<Encoding> encoding;
};
constexpr auto json_record(json::For<Image>) {
  return json::record<Image>("DirectImage", json::field("index", &Image::index),
                             json::field("encoding", &Image::encoding));
}
struct ImagesMessage {
  std::vector<Image> images;
};
constexpr auto json_record(json::For<ImagesMessage>) {
  return json::record<ImagesMessage>("ControlServerMessage::Images",
                                     json::field("images", &ImagesMessage::images))
      .struct_variant();
}
}  // namespace control
struct ControlMessage : std::variant<control::ActionMessage, control::Ping, control::AppCallMessage,
                                     control::ImagesMessage> {
  using variant::variant;
};
constexpr auto json_tagged(json::For<ControlMessage>) {
  return json::tagged<ControlMessage>("ControlServerMessage", "type",
                                      {"action", "ping", "app_call", "images"});
}

struct Hello {
  std::uint64_t ts_ms = 0;
  std::optional<kesu::base::SecretString> paired_token;
};
constexpr auto json_record(json::For<Hello>) {
  return json::record<Hello>("Hello", json::field("ts_ms", &Hello::ts_ms),
                             json::field("paired_token", &Hello::paired_token, json::defaulted));
}

struct Surface {
  std::uint8_t opacity = 0;
  std::optional<std::uint8_t> idle_opacity;
  bool hover_solidify = true;
  bool click_through = false;
  std::map<std::string, std::string> vars;
  std::vector<std::string> tags;
  std::optional<std::string> background;
};
constexpr auto json_record(json::For<Surface>) {
  using R = Surface;
  return json::record<R>(
      "Surface", json::field("opacity", &R::opacity, json::defaulted),
      json::field("idle_opacity", &R::idle_opacity, json::defaulted),
      json::field("hover_solidify", &R::hover_solidify, json::defaulted),
      json::field("click_through", &R::click_through, json::defaulted | json::omit_default),
      json::field("vars", &R::vars, json::defaulted),
      json::field("tags", &R::tags, json::defaulted),
      json::field("background", &R::background, json::defaulted | json::write_null));
}

// A defaulted member before a required one, counted both ways; and a tagged type whose
// integers beyond 64 bits are floats.
struct Gap {
  std::uint32_t a = 0;
  std::uint32_t b = 7;
  std::uint32_t c = 0;
};
constexpr auto json_record(json::For<Gap>) {
  return json::record<Gap>("Gap", json::field("a", &Gap::a),
                           json::field("b", &Gap::b, json::defaulted), json::field("c", &Gap::c));
}
struct CountedGap : Gap {};
constexpr auto json_record(json::For<CountedGap>) {
  using R = CountedGap;
  return json::record<R>("CountedGap", json::field<R, std::uint32_t>("a", &R::a),
                         json::field<R, std::uint32_t>("b", &R::b, json::defaulted),
                         json::field<R, std::uint32_t>("c", &R::c))
      .short_array_counts_elements();
}
namespace page {
struct Pause {
  std::uint64_t generation = 0;
};
constexpr auto json_record(json::For<Pause>) {
  return json::record<Pause>("Page::Pause", json::field("generation", &Pause::generation))
      .struct_variant();
}
}  // namespace page
struct Page : std::variant<page::Pause> {
  using variant::variant;
};
constexpr auto json_tagged(json::For<Page>) {
  return json::tagged<Page>("Page", "type", {"pause"}).big_integers_as_floats();
}

}  // namespace sample

namespace {

template <class T>
std::string outcome(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? std::string("ok") : r.error().message;
}

using Reader = std::function<std::string(std::string_view)>;
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> m = {
      {"free",
       [](std::string_view t) {
         auto r = json::read_free(t);
         return r ? std::string("ok") : r.error().message;
       }},
      {"sources", outcome<std::vector<sample::MarketSourceRecord>>},
      {"source", outcome<sample::MarketSourceRecord>},
      {"notice", outcome<sample::RemoteUpdateNotice>},
      {"manifest", outcome<sample::Manifest>},
      {"welcome", outcome<sample::Welcome>},
      {"choice", outcome<sample::Choice>},
      {"button", outcome<sample::MouseButton>},
      {"encoding", outcome<sample::Encoding>},
      {"region", outcome<sample::DecisionRegion>},
      {"action", outcome<sample::Action>},
      {"control", outcome<sample::ControlMessage>},
      {"hello", outcome<sample::Hello>},
      {"u64", outcome<std::uint64_t>},
      {"u8", outcome<std::uint8_t>},
      {"i32", outcome<std::int32_t>},
      {"f64", outcome<double>},
      {"f32 value",
       [](std::string_view t) {
         auto r = json::read<float>(t);
         if (!r) return r.error().message;
         char buf[64];
         auto end = std::to_chars(buf, buf + sizeof buf, static_cast<double>(*r),
                                  std::chars_format::fixed);
         return std::string(buf, end.ptr);
       }},
      {"string", outcome<std::string>},
  };
  return m;
}

struct Case {
  const char* reader;
  std::string input;
  const char* expected;
};

std::string nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

std::string control_with_arguments(int levels) {
  return R"({"type":"app_call","call":{"call_id":1,"arguments":)" + nested(levels) + "}}";
}

const Case kCases[] = {
    // Syntax messages and their positions.
    {"free", "", "EOF while parsing a value at line 1 column 0"},
    {"free", "  \n ", "EOF while parsing a value at line 2 column 1"},
    {"free", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"free", "[1,]", "trailing comma at line 1 column 4"},
    {"free", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"free", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"free", "[1", "EOF while parsing a list at line 1 column 2"},
    {"free", "{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"free", "{1:2}", "key must be a string at line 1 column 2"},
    {"free", "{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"free", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"free", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"free", "\"abc", "EOF while parsing a string at line 1 column 4"},
    {"free", "nul", "EOF while parsing a value at line 1 column 3"},
    {"free", "nulx", "expected ident at line 1 column 4"},
    {"free", "[tru]", "expected ident at line 1 column 5"},
    {"free", "'a'", "expected value at line 1 column 1"},
    {"free", "01", "invalid number at line 1 column 2"},
    {"free", "-x", "invalid number at line 1 column 2"},
    {"free", "1.x", "invalid number at line 1 column 3"},
    {"free", "1e+", "EOF while parsing a value at line 1 column 3"},
    {"free", "[1ex]", "invalid number at line 1 column 4"},
    {"free", "1e400", "number out of range at line 1 column 5"},
    {"free", "-1e400", "number out of range at line 1 column 6"},
    {"free", "1e-400", "ok"},
    {"free", "-0.1e-400", "ok"},
    {"free", "1" + std::string(400, '0') + "e-10", "number out of range at line 1 column 405"},
    {"free", "0." + std::string(400, '0') + "1e5", "ok"},
    {"free", "18446744073709551616", "ok"},
    {"free", "\"\\x\"", "invalid escape at line 1 column 3"},
    {"free", "\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"free", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
    // Fewer than four bytes before the end: the string is cut by the end of input.
    {"free", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
    {"free", "\"\\uD800\\u12\"", "EOF while parsing a string at line 1 column 12"},
    {"free", "[\"\\uD800\\u12\"]", "invalid escape at line 1 column 13"},  // four bytes there
    {"free", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"free", "\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
    {"free", "\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"free", "\"\\uD83D\\uDE00 \\u00e9\"", "ok"},
    {"free", "\"a\nb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"free", "[\"\x01\"]",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"free", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"free", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
    {"free", "\"\xc3\"", "invalid unicode code point at line 1 column 3"},
    {"free", "\"\xc3\xa9\"", "ok"},
    {"free", "{} x", "trailing characters at line 1 column 4"},
    {"free", "{}\n\t\r ", "ok"},
    {"free", "{\"a\":1,\"a\":2}", "ok"},
    {"free", nested(127), "ok"},
    {"free", nested(128), "recursion limit exceeded at line 1 column 128"},
    {"free", "{\"a\":\n" + nested(127), "recursion limit exceeded at line 2 column 127"},

    // Record object form: missing, unknown and repeated members.
    {"sources", "[{}]", "missing field `id` at line 1 column 3"},
    {"notice", "{}", "missing field `schema` at line 1 column 2"},
    {"notice", "{\"version\":\"1\"}", "missing field `schema` at line 1 column 15"},
    {"notice", "{\"schema\":1,\"x\":2}",
     "unknown field `x`, expected `schema` or `version` at line 1 column 15"},
    {"source", "{\"idx\":\"a\"}",
     "unknown field `idx`, expected one of `id`, `name`, `url`, `public_key_b64` at line 1 column "
     "6"},
    {"source", "{\"id\":\"a\",\"id\":\"a\"}", "duplicate field `id` at line 1 column 14"},
    {"notice", "{\"a\\nb\":1}",
     "unknown field `a\\nb`, expected `schema` or `version` at line 1 column 7"},
    {"button", "\"le\\tft\"",
     "unknown variant `le\\tft`, expected one of `left`, `right`, `middle`, `back`, `forward` at "
     "line 1 column 8"},
    {"source", "{\"url\":\"u\",\"name\":\"n\",\"id\":\"i\"}", "ok"},
    {"source", "{\"id\":\"a\",\"name\":\"n\",\"url\":\"u\",\"public_key_b64\":null}", "ok"},
    {"source", "{\"id\":\"a\",\"name\":null}",
     "invalid type: null, expected a string at line 1 column 21"},
    {"source", "5",
     "invalid type: integer `5`, expected struct MarketSourceRecord at line 1 column 1"},
    {"source", "\"x\"",
     "invalid type: string \"x\", expected struct MarketSourceRecord at line 1 column 3"},
    {"source", " ", "EOF while parsing a value at line 1 column 1"},
    {"choice", "{\"theme\":{\"a\":[1]},\"connectors\":[\"a\"]}", "ok"},
    {"choice", "{\"connectors\":null}",
     "invalid type: null, expected a sequence at line 1 column 18"},
    {"welcome", "{\"protocol_version\":4,\"session_id\":\"s\",\"fence\":7}", "ok"},
    {"welcome", "{\"protocol_version\":4,\"session_id\":\"s\",\"fence\":7,\"apps\":null}",
     "invalid type: null, expected a boolean at line 1 column 60"},
    {"welcome", "{\"protocol_version\":65536}",
     "invalid value: integer `65536`, expected u16 at line 1 column 25"},

    // Array form.
    {"source", "[\"a\",\"b\",\"c\"]", "ok"},
    {"source", "[\"a\",\"b\"]",
     "invalid length 2, expected struct MarketSourceRecord with 4 elements at line 1 column 9"},
    {"source", "[\"a\",\"b\",\"c\",\"d\",\"e\"]", "trailing characters at line 1 column 18"},
    {"source", "[\"a\",\"b\",\"c\",\"d\",]", "trailing comma at line 1 column 18"},
    {"source", "[\"a\",\"b\",\"c\",\"d\" \"e\"]", "trailing characters at line 1 column 18"},
    {"manifest", "[1,\"i\",\"n\",\"v\",\"\",\"\",\"voice\"]", "ok"},
    {"manifest", "[1,\"i\",\"n\",\"v\"]",
     "invalid length 6, expected struct Manifest with 8 elements at line 1 column 15"},
    {"manifest", "[1,\"i\",\"n\"]",
     "invalid length 3, expected struct Manifest with 8 elements at line 1 column 11"},
    {"manifest", "[]",
     "invalid length 0, expected struct Manifest with 8 elements at line 1 column 2"},
    {"welcome", "[4,\"s\",7]", "ok"},
    {"region", "{\"rect\":[0,0,8],\"luma\":\"00\"}",
     "invalid length 3, expected an array of length 4 at line 1 column 15"},
    {"region", "{\"rect\":[0,0,8,8,8],\"luma\":\"00\"}", "trailing characters at line 1 column 18"},
    {"region", "[[0,0,8,8],\"00\",null]", "ok"},

    // Integers, floats and their found-value texts.
    {"u64", "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
    {"u64", "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
    {"u64", "-0", "ok"},
    {"u64", "18446744073709551615", "ok"},
    {"u64", "18446744073709551616",
     "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
    {"i32", "-9223372036854775809",
     "invalid value: integer `-9223372036854775809`, expected i32 at line 1 column 20"},
    {"u64", "1" + std::string(400, '0'), "number out of range at line 1 column 401"},
    {"u8", "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
    {"u8", "1.0", "invalid type: floating point `1`, expected u8 at line 1 column 3"},
    {"u8", "1e2", "invalid type: floating point `100`, expected u8 at line 1 column 3"},
    {"u8", "1e-7", "invalid type: floating point `0.0000001`, expected u8 at line 1 column 4"},
    {"u8", "-0.0", "invalid type: floating point `-0`, expected u8 at line 1 column 4"},
    {"u8", "2.5", "invalid type: floating point `2.5`, expected u8 at line 1 column 3"},
    {"u8", " [1]", "invalid type: sequence, expected u8 at line 1 column 1"},
    {"u8", "{}", "invalid type: map, expected u8 at line 1 column 0"},
    {"u8", "\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 8"},
    {"u8", "null", "invalid type: null, expected u8 at line 1 column 4"},
    {"u8", "x", "expected value at line 1 column 1"},
    {"i32", "-2147483648", "ok"},
    {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
    {"i32", "-2147483649",
     "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
    {"f64", "7", "ok"},
    // An integer becomes the nearest single-precision value directly, never through double
    // (which would round 2^60 + 2^36 + 1 to the tie 2^60 + 2^36, then down to 2^60).
    {"f32 value", "1152921573326323713", "1152921642045800448"},
    {"f32 value", "-1152921573326323713", "-1152921642045800448"},
    {"f32 value", "1180591691086155481089", "1180591761454899658752"},  // beyond 64 bits
    {"f32 value", "0.5", "0.5"},
    {"f64", "\"7\"", "invalid type: string \"7\", expected f64 at line 1 column 3"},
    {"string", "7", "invalid type: integer `7`, expected a string at line 1 column 1"},

    // Unit enumerations.
    {"button", "\"left\"", "ok"},
    {"button", "{\"left\":null}", "ok"},
    {"button", "\"Left\"",
     "unknown variant `Left`, expected one of `left`, `right`, `middle`, `back`, `forward` at line "
     "1 column 6"},
    {"button", "{\"left\":{}}", "ok"},
    {"button", "{\"left\": { } }", "ok"},
    {"button", "{\"left\":{\"a\":1}}", "invalid type: map, expected unit at line 1 column 8"},
    {"encoding", "{\"rgba_triangle\":{}}", "invalid type: map, expected unit at line 1 column 17"},
    {"encoding", "{\"rgba_triangle\":null}", "ok"},
    {"button", "{\"left\":1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
    {"button", "{\"left\":null,\"right\":null}", "expected value at line 1 column 13"},
    {"button", "{\"left\":null", "EOF while parsing an object at line 1 column 12"},
    {"button", "{}", "expected value at line 1 column 2"},
    {"button", "null", "expected value at line 1 column 1"},
    {"button", "0", "expected value at line 1 column 1"},

    // Internally tagged variants, read through buffered content.
    {"action", "{\"x\":5,\"type\":\"move_to\",\"y\":-7}", "ok"},
    {"action", "{\"type\":\"type_text\",\"text\":\"hi\",\"interval_ms\":null}", "ok"},
    {"action", "{\"type\":\"click_at\",\"x\":1}", "missing field `y`"},
    {"action", "{\"type\":\"click_at\",\"x\":1,\"y\":18446744073709551616}",
     "invalid value: integer `18446744073709551616`, expected i32"},
    {"action", "{\"type\":\"click_at\",\"x\":1.0,\"y\":2}",
     "invalid type: floating point `1`, expected i32"},
    {"action", "{\"type\":\"click_at\",\"x\":1,\"y\":2,\"button\":\"left\"}",
     "unknown field `button`, expected `x` or `y`"},
    {"action", "{\"type\":\"Click_At\",\"x\":1,\"y\":2}",
     "unknown variant `Click_At`, expected one of `click_at`, `move_to`, `type_text`, "
     "`mouse_click_at` at line 1 "
     "column 18"},
    {"action", "{\"x\":1,\"y\":2}", "missing field `type` at line 1 column 13"},
    {"action", "{\"type\":\"click_at\",\"type\":\"click_at\"}",
     "duplicate field `type` at line 1 column 25"},
    {"action", "{\"type\":0,\"x\":1,\"y\":2}", "ok"},
    {"action", "{\"type\":4,\"x\":1,\"y\":2}",
     "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 9"},
    {"action", "{\"type\":-1,\"x\":1,\"y\":2}",
     "invalid type: integer `-1`, expected variant identifier at line 1 column 10"},
    {"action", "{\"type\":null}",
     "invalid type: null, expected variant identifier at line 1 column 12"},
    {"action", "[\"click_at\",10,20]", "ok"},
    {"action", "[\"click_at\",10]",
     "invalid length 1, expected struct variant Action::ClickAt with 2 elements"},
    {"action", "[\"click_at\",10,20,30]", "invalid length 3, expected 2 elements in sequence"},
    {"action", "[\"type_text\",\"hi\"]", "ok"},
    {"action", "[]", "missing field `type` at line 1 column 2"},
    {"action", "\"click_at\"",
     "invalid type: string \"click_at\", expected internally tagged enum Action at line 1 column "
     "10"},
    {"action",
     "{\"type\":\"mouse_click_at\",\"x\":0,\"y\":0,\"button\":{\"left\":{}},\"clicks\":255}", "ok"},
    {"action", "{\"type\":\"mouse_click_at\",\"x\":0,\"y\":0,\"button\":{},\"clicks\":1}",
     "invalid value: map, expected map with a single key"},
    {"action", "{\"type\":\"mouse_click_at\",\"x\":0,\"y\":0,\"button\":null,\"clicks\":1}",
     "invalid type: null, expected string or map"},
    {"action", "{\"type\":\"mouse_click_at\",\"x\":0,\"y\":0,\"button\":{\"left\":1},\"clicks\":1}",
     "invalid type: integer `1`, expected unit"},
    {"action", "{\"type\":\"mouse_click_at\",\"x\":0,\"y\":0,\"button\":\"left\",\"clicks\":256}",
     "invalid value: integer `256`, expected u8"},
    {"control", "{\"type\":\"ping\"}", "ok"},
    {"control", "{\"type\":\"ping\",\"x\":[1,{\"y\":2}],\"x\":3}", "ok"},
    {"control", "[\"ping\"]", "ok"},
    {"control", "[\"ping\",1,2]", "invalid length 2, expected 0 elements in sequence"},
    {"control", "{\"type\":\"ping\"} x", "trailing characters at line 1 column 17"},
    {"control",
     "{\"command\":{\"command_id\":\"c\",\"action\":{\"y\":2,\"x\":1,\"type\":\"click_at\"}},"
     "\"type\":\"action\"}",
     "ok"},
    {"control", "{\"type\":\"action\",\"command\":{\"command_id\":\"c\",\"action\":{\"type\":12}}}",
     "invalid value: integer `12`, expected variant index 0 <= i < 4"},
    {"control",
     "{\"type\":\"action\",\"command\":[\"c\",[\"click_at\",1,2],{\"rect\":[0,0,1,1,1],\"luma\":"
     "\"\"}]}",
     "invalid length 5, expected 4 elements in sequence"},
    {"control",
     "{\"type\":\"images\",\"images\":[{\"index\":0},{\"index\":1,\"encoding\":1},"
     "{\"index\":2,\"encoding\":{\"rgba_triangle\":{}}}]}",
     "ok"},
    {"control", "{\"type\":\"images\",\"images\":[{\"index\":0,\"encoding\":2}]}",
     "invalid value: integer `2`, expected variant index 0 <= i < 2"},
    {"control", "{\"type\":\"images\",\"images\":[{\"index\":0,\"encoding\":\"jpeg\"}]}",
     "unknown variant `jpeg`, expected `rgba_triangle` or `opaque_rgb_catmull_rom`"},
    {"control", control_with_arguments(125), "ok"},
    {"control", control_with_arguments(126), "recursion limit exceeded at line 1 column 177"},

    // Secrets: the found value of a secret-bearing record never shows its text.
    {"hello", "{\"ts_ms\":1,\"paired_token\":\"tok\"}", "ok"},
    {"hello", "[\"do-not-show\"]", "invalid type: string, expected u64 at line 1 column 14"},
    {"hello", "{\"ts_ms\":1,\"paired_token\":7}",
     "invalid type: integer `7`, expected a string at line 1 column 27"},
    {"hello", "{\"ts_ms\":\"s3cret\",\"paired_token\":\"x\"}",
     "invalid type: string, expected u64 at line 1 column 17"},
};

TEST(JsonReader, MessageFormsAndPositions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.reader) + " <- " + c.input);
    EXPECT_EQ(readers().at(c.reader)(c.input), c.expected);
  }
}

TEST(JsonReader, FreeMapsKeepTheLastValueAndSortKeys) {
  auto v = json::read_free(
      R"({"b":1,"a":{"z":1,"y":[18446744073709551615,-9223372036854775808,1.5,1e400]},"b":2})");
  ASSERT_FALSE(v);  // 1e400 does not fit a double
  v = json::read_free(
      R"({"b":1,"a":{"z":1,"y":[18446744073709551615,-9223372036854775808,1.5,18446744073709551616]},"b":2})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)["b"], 2);
  EXPECT_TRUE((*v)["a"]["y"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["a"]["y"][1].is_number_integer());
  EXPECT_TRUE((*v)["a"]["y"][3].is_number_float());
  EXPECT_EQ(
      v->dump(),
      R"({"a":{"y":[18446744073709551615,-9223372036854775808,1.5,1.8446744073709552e+19],"z":1},"b":2})");

  auto m = json::read<std::map<std::string, std::uint32_t>>(R"({"k":1,"k":2})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("k"), 2u);
}

TEST(JsonReader, TaggedRecordsReadTheSameInEveryForm) {
  auto a = json::read<sample::Action>(R"({"x":5,"type":"move_to","y":-7})");
  ASSERT_TRUE(a);
  EXPECT_EQ(json::write(*a), R"({"type":"move_to","x":5,"y":-7})");
  auto b = json::read<sample::Action>(R"( [ "move_to" , 5 , -7 ] )");
  ASSERT_TRUE(b);
  EXPECT_EQ(json::write(*b), json::write(*a));

  auto t = json::read<sample::Action>(R"({"type":"type_text","text":"hi","interval_ms":null})");
  ASSERT_TRUE(t);
  EXPECT_EQ(json::write(*t), R"({"type":"type_text","text":"hi"})");
  t = json::read<sample::Action>(R"({"type":"type_text","text":"h\u0069","interval_ms":0})");
  ASSERT_TRUE(t);
  EXPECT_EQ(json::write(*t), R"({"type":"type_text","text":"hi","interval_ms":0})");

  auto m = json::read<sample::ControlMessage>(
      R"({"type":"action","command":{"action":{"type":"mouse_click_at","x":1,"y":2,"button":{"left":{}},"clicks":2},"command_id":"c"}})");
  ASSERT_TRUE(m) << m.error().message;
  const auto& cmd = std::get<sample::control::ActionMessage>(*m).command;
  EXPECT_EQ(
      json::write(cmd),
      R"({"command_id":"c","action":{"type":"mouse_click_at","x":1,"y":2,"button":"left","clicks":2}})");

  // An escaped key is kept while the rest of the object is buffered.
  auto k = json::read<sample::Action>(R"({"\u0078":5,"t\u0079pe":"move_to","y":-7})");
  ASSERT_TRUE(k) << k.error().message;
  EXPECT_EQ(std::get<sample::action::MoveTo>(*k).x, 5);
}

TEST(JsonWriter, CompactEscapesOnlyWhatItMust) {
  sample::MarketSourceRecord r{"a\"\\/\n\x1f\x7f\xc3\xa9", "\b\t\f\r", "u", std::nullopt};
  EXPECT_EQ(
      json::write(r),
      "{\"id\":\"a\\\"\\\\/\\n\\u001f\x7f\xc3\xa9\",\"name\":\"\\b\\t\\f\\r\",\"url\":\"u\"}");
  auto back = json::read<sample::MarketSourceRecord>(*json::write(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, r.id);
}

// Long ASCII runs are skipped a block of 16 bytes at a time: every character that must be escaped
// or checked is found at every position of a block and of the rest after it.
TEST(JsonWriter, EscapesAreFoundAtEveryPositionOfALongText) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},      {"\n", "\\n"},
      {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {" ", " "},
      {"\x7f", "\x7f"},    {"!", "!"},          {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(24, 'x');
      text.replace(at, 1, raw);
      json::Writer w;
      w.value_string(text);
      std::string want = "\"" + std::string(24, 'x') + "\"";
      want.replace(1 + at, 1, escaped);
      EXPECT_EQ(w.take(), want) << at << " " << escaped;
    }
  }
  json::Writer bad;
  bad.value_string(std::string(17, 'x') + "\xff" + std::string(9, 'x'));
  EXPECT_EQ(bad.take().error(), json::WriteError::InvalidUtf8);
}

TEST(JsonWriter, StringsThatAreNotUtf8RefuseTheWholeText) {
  for (std::string bad : {std::string("a\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xc0\xaf")}) {
    sample::MarketSourceRecord r{"id", bad, "u", std::nullopt};
    EXPECT_EQ(json::write(r).error(), json::WriteError::InvalidUtf8);
    EXPECT_EQ(json::write_pretty(r).error(), json::WriteError::InvalidUtf8);
    json::Writer w(json::Style::compact, json::Secrecy::wipe);
    w.begin_object();
    w.key(bad);  // keys too
    w.value_null();
    w.end_object();
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.take_secret().error(), json::WriteError::InvalidUtf8);
  }
  sample::MarketSourceRecord ok{"id", "\xc3\xa9\xf0\x9f\x94\x91", "u", std::nullopt};
  EXPECT_EQ(json::write(ok), "{\"id\":\"id\",\"name\":\"\xc3\xa9\xf0\x9f\x94\x91\",\"url\":\"u\"}");
}

TEST(JsonWriter, NumbersTakeTheShortestTextOfTheirOwnWidth) {
  struct Case {
    double f64;
    float f32;
    std::string_view f64_text, f32_text;
  };
  const Case cases[] = {
      {1.1, 1.1f, "1.1", "1.1"},
      {static_cast<double>(1.1f), 0.1f, "1.100000023841858", "0.1"},
      {2.0, 2.0f, "2.0", "2.0"},
      {1e300, 3.4e38f, "1e300", "3.4e38"},
      {-1e-7, 1e-7f, "-1e-7", "1e-7"},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<float>::infinity(), "null",
       "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.f64), c.f64_text);
    EXPECT_EQ(json::write(c.f32), c.f32_text);
    if (std::isfinite(c.f32)) {
      EXPECT_EQ(json::read<float>(c.f32_text), c.f32);
    }
  }
}

TEST(JsonWriter, PrettyLayout) {
  sample::Surface s;
  EXPECT_EQ(json::write_pretty(s),
            "{\n  \"opacity\": 0,\n  \"hover_solidify\": true,\n  \"vars\": {},\n  \"tags\": [],\n"
            "  \"background\": null\n}");
  s.click_through = true;
  s.idle_opacity = 7;
  s.vars = {{"b", "2"}, {"a", "1"}};
  s.tags = {"x"};
  s.background = "bg";
  EXPECT_EQ(
      json::write_pretty(s),
      "{\n  \"opacity\": 0,\n  \"idle_opacity\": 7,\n  \"hover_solidify\": true,\n  "
      "\"click_through\": true,\n"
      "  \"vars\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  },\n  \"tags\": [\n    \"x\"\n  ],\n"
      "  \"background\": \"bg\"\n}");
  EXPECT_EQ(
      json::write(s),
      R"({"opacity":0,"idle_opacity":7,"hover_solidify":true,"click_through":true,"vars":{"a":"1","b":"2"},"tags":["x"],"background":"bg"})");
  auto back = json::read<sample::Surface>(*json::write_pretty(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::write(*back), json::write(s));

  json::Writer w(json::Style::pretty);
  w.begin_object();
  json::pretty_field_u32(w, "schema", 1);
  json::pretty_field_opt_u8(w, "tint", std::nullopt);
  json::pretty_field_opt_str(w, "name", std::string("n"));
  json::pretty_field_str_list(w, "list", {});
  json::pretty_field_bool(w, "on", false);
  w.end_object();
  EXPECT_EQ(w.take(),
            "{\n  \"schema\": 1,\n  \"tint\": null,\n  \"name\": \"n\",\n  \"list\": [],\n  "
            "\"on\": false\n}");
}

TEST(JsonRecords, SecretsAreReadAndWrittenWithoutPlainCopies) {
  auto h = json::read<sample::Hello>(R"({"ts_ms":1,"paired_token":"s\u0065cret"})");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->paired_token);
  EXPECT_EQ(h->paired_token->view(), "secret");
  kesu::base::SecretString text = *json::write_secret(*h);
  EXPECT_EQ(text.view(), R"({"ts_ms":1,"paired_token":"secret"})");

  // Read from buffered content, no string of a record that holds a secret is shown either.
  json::Content content;
  auto root = json::read_content(R"({"ts_ms":"s3cret"})", content);
  ASSERT_TRUE(root);
  auto r = json::read<sample::Hello>(content, *root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: string, expected u64");
}

TEST(JsonRecords, BufferedContentKeepsOrderAndRepeatedNames) {
  json::Content content;
  std::string text = R"({"b":1,"a":[true,null,-1,2.5],"b":"x\n"})";
  auto root = json::read_content(text, content);
  ASSERT_TRUE(root);
  const auto& n = content.nodes;
  ASSERT_EQ(n[*root].count, 3u);
  std::uint32_t c = *root + 1;
  EXPECT_EQ(n[c].key, "b");
  c = n[c].next;
  EXPECT_EQ(n[c].key, "a");
  EXPECT_EQ(n[c].count, 4u);
  c = n[c].next;
  EXPECT_EQ(n[c].key, "b");
  EXPECT_EQ(n[c].text, "x\n");
  EXPECT_EQ(n[c].next, 0u);

  // Reading a record from buffered content: extra array elements give the sequence length form.
  json::Content list;
  auto r = json::read_content(R"(["a","b","c","d","e"])", list);
  ASSERT_TRUE(r);
  auto rec = json::read<sample::MarketSourceRecord>(list, *r);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message, "invalid length 5, expected 4 elements in sequence");
}

TEST(JsonRecords, RecordAndTagOptions) {
  // An array stopping before `c`: its position by default, the number of elements read on request.
  EXPECT_EQ(outcome<sample::Gap>("[1]"),
            "invalid length 2, expected struct Gap with 3 elements at line 1 column 3");
  EXPECT_EQ(outcome<sample::CountedGap>("[1]"),
            "invalid length 1, expected struct CountedGap with 3 elements at line 1 column 3");
  EXPECT_EQ(outcome<sample::CountedGap>("[1,2]"),
            "invalid length 2, expected struct CountedGap with 3 elements at line 1 column 5");
  EXPECT_EQ(outcome<sample::CountedGap>("[1,2,3]"), "ok");

  // Integers beyond 64 bits: an invalid value for most records, a float for tagged types that ask.
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551616"),
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
  EXPECT_EQ(outcome<sample::Page>(R"({"type":"pause","generation":18446744073709551616})"),
            "invalid type: floating point `18446744073709552000`, expected u64");
  EXPECT_EQ(outcome<sample::Page>(R"(["pause",18446744073709551615])"), "ok");
  EXPECT_EQ(outcome<sample::Page>(R"(["p\u0061use",1])"), "ok");
  EXPECT_EQ(outcome<sample::Page>(R"(["paus",1])"),
            "unknown variant `paus`, expected `pause` at line 1 column 7");

  // A float member takes the nearest float, and beyond float's range an infinity.
  EXPECT_EQ(json::read<float>("3.40282356e38").value(), std::numeric_limits<float>::max());
  EXPECT_EQ(json::read<float>("3.4028236e38").value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(json::read<float>("-1e39").value(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(json::read<float>("1e39").value(), std::numeric_limits<float>::infinity());
}

}  // namespace
