// Reading Streamable-HTTP answers: content types, header text, the events of a stream however
// its bytes are cut, data lines and the message an event carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "device-agent/connectors/event_stream.h"
#include "device-agent/connectors/http_transport.h"

namespace kesu::device_agent::connectors {
namespace {

TEST(EventStream, ContentTypes) {
  struct Case {
    std::optional<std::string_view> type;
    bool stream;
  };
  const Case cases[] = {
      {"text/event-stream", true},
      {"Text/Event-Stream; charset=utf-8", true},
      {"  \ttext/event-streamx", true},  // a prefix test, as the rule says
      {"application/json", false},
      {"text/event-strea", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_event_stream(c.type), c.stream) << c.type.value_or("(none)");
}

TEST(EventStream, HeaderText) {
  EXPECT_EQ(header_text("abc-123"), "abc-123");
  EXPECT_EQ(header_text(""), "");
  EXPECT_EQ(header_text("a\tb ~"), "a\tb ~");
  EXPECT_EQ(header_text(std::string_view("a\x01"
                                         "b")),
            std::nullopt);
  EXPECT_EQ(header_text("caf\xc3\xa9"), std::nullopt);
  EXPECT_EQ(header_text("\x7f"), std::nullopt);
  EXPECT_EQ(header_text(std::nullopt), std::nullopt);
}

TEST(EventStream, HeaderNamesAndValuesBeforeTheyAreSent) {
  for (auto name : {"authorization", "X-Api-Key", "a!#$%&'*+-.^_`|~z"})
    EXPECT_TRUE(is_valid_header_name(name)) << name;
  for (auto name : {"", "a b", "a:b", "a\nb", "é"})
    EXPECT_FALSE(is_valid_header_name(name)) << name;
  for (auto value : {"Bearer x", "tab\there", "", "caf\xc3\xa9"})
    EXPECT_TRUE(is_valid_header_value(value)) << value;
  for (auto value : {"line\nfeed", "cr\r", "del\x7f", "bell\a"})
    EXPECT_FALSE(is_valid_header_value(value)) << value;
  EXPECT_FALSE(is_valid_header_value(std::string_view("nul\0", 4)));
}

// Every event of the text, fed in pieces of `piece` bytes.
std::vector<std::string> events_of(std::string_view text, std::size_t piece,
                                   std::string* rest = nullptr) {
  EventStreamSplitter splitter;
  std::vector<std::string> events;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    splitter.append(text.substr(at, piece));
    while (auto event = splitter.next_event()) events.emplace_back(*event);
  }
  if (rest) *rest = std::string(splitter.take_rest());
  return events;
}

TEST(EventStream, EventsWhereverTheBytesAreCut) {
  // The four separators, each tried in its order at each position.
  const std::string stream =
      "data: a\r\n\r\ndata: b\n\ndata: c\r\n\ndata: d\n\r\ndata: e\n\r\r\n\n"
      "\n\ndata: last";
  const std::vector<std::string> expected = {"data: a", "data: b",     "data: c",
                                             "data: d", "data: e\n\r", ""};
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    std::string rest;
    EXPECT_EQ(events_of(stream, piece, &rest), expected) << "pieces of " << piece;
    EXPECT_EQ(rest, "data: last") << "pieces of " << piece;
  }
}

TEST(EventStream, DataLines) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(sse_data_lines("event: message\ndata: {\"a\":\ndata:1}\r\nid: 4\n: comment\ndata:"),
            (Lines{"{\"a\":", "1}", ""}));
  EXPECT_EQ(sse_data_lines("data:   spaced  \r"), Lines{"spaced  \r"});  // no line feed: kept
  EXPECT_EQ(sse_data_lines("data: x\r\ndata"), Lines{"x"});
  EXPECT_EQ(sse_data_lines("Data: x\ndata-x: y"), Lines{});
}

TEST(EventStream, TheMessageOfAnEvent) {
  struct Case {
    std::string_view event;
    std::optional<std::uint64_t> expected_id;
    std::optional<std::string_view> message;
  };
  const Case cases[] = {
      {"event: message\ndata: {\"id\":3,\"result\":{}}", 3, R"({"id":3,"result":{}})"},
      {"data: {\"id\":3,\"result\":{}}", 4, std::nullopt},
      {"data: {\"id\":3,\"result\":{}}", std::nullopt, std::nullopt},
      {"data: {\"method\":\"notifications/message\"}", 3, std::nullopt},
      {"data: {\"method\":\"notifications/message\"}", std::nullopt,
       R"({"method":"notifications/message"})"},
      {"data: {\"id\":\"3\",\"result\":1}", std::nullopt, R"({"id":"3","result":1})"},
      {"data: {\"id\":-3,\"result\":1}", 3, std::nullopt},
      {"data: {\"id\":3,\ndata: \"result\":[1,\ndata: 2]}", 3, R"({"id":3,"result":[1,2]})"},
      {"data: {\"id\":3}\ndata: {\"id\":3}", 3, std::nullopt},  // two messages in one event
      {"event: ping", std::nullopt, std::nullopt},
      {"data: [1,2]", std::nullopt, "[1,2]"},
      {"data: {\"id\":3,\"result\":\"\xff\"}", 3, R"({"id":3,"result":"�"})"},
  };
  for (const auto& c : cases) {
    auto message = parse_sse_response(c.event, c.expected_id);
    std::optional<base::json::FreeValue> expected;
    if (c.message) expected = base::json::read_free(*c.message).value();
    EXPECT_EQ(message, expected) << c.event;
  }
}

}  // namespace
}  // namespace kesu::device_agent::connectors

namespace kesu::device_agent::connectors {
namespace {

TEST(EventStream, TheReaderKeepsAtMostFourMiBUnused) {
  EventStreamReader full(7);
  EXPECT_EQ(full.feed(std::string(EventStreamReader::kMaxUnused - 1, 'x')).value(), std::nullopt);
  EXPECT_EQ(full.feed("\n").value(), std::nullopt);  // exactly the limit, still unused
  EXPECT_EQ(full.feed("y").error(), "connector_response_too_large");

  // Used events make room; the answer can be the unterminated rest at the end.
  EventStreamReader used(7);
  for (int i = 0; i < 5; ++i) {
    const std::string notice = "data: " + std::string(1'000'000, 'n') + "\n\n";
    EXPECT_EQ(used.feed(notice).value(), std::nullopt);
  }
  EXPECT_EQ(used.feed("data: {\"id\":7,\"result\":1}").value(), std::nullopt);
  EXPECT_EQ(used.finish().value(), base::json::read_free(R"({"id":7,"result":1})").value());
  EXPECT_EQ(EventStreamReader(7).finish().error(), "connector_closed");
}

}  // namespace
}  // namespace kesu::device_agent::connectors
