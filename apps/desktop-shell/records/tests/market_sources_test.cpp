#include "desktop-shell/records/market_sources.h"

#include <gtest/gtest.h>

#include "desktop-shell/records/tests/shown.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;
using testing::Source;

TEST(MarketSources, ReadsByTheRecordsRules) {
  const Case cases[] = {
      {"market-source-record", "[{}]", "refused: missing field `id` at line 1 column 3"},
      {"market-source-record", "[]", "[]"},
      {"market-source-record", "[]", "[]", Output::written},
      {"market-source-record",
       R"([{"id":"a","name":"A","url":"https://a","public_key_b64":null},["b","B","https://b"]])",
       R"([{"id":"a","name":"A","url":"https://a","public_key_b64":null},)"
       R"({"id":"b","name":"B","url":"https://b","public_key_b64":null}])"},
      {"market-source-record", R"([["a","A","https://a",null]])",
       R"([{"id":"a","name":"A","url":"https://a","public_key_b64":null}])"},
      {"market-source-record", R"([["a","A"]])",
       "refused: invalid length 2, expected struct MarketSourceRecord with 4 elements at line 1 "
       "column 10"},
      {"market-source-record", R"([["a","A","u","k",1]])",
       "refused: trailing characters at line 1 column 19"},
      {"market-source-record", R"([{"id":"a","name":"A","url":"u","description":"d"}])",
       "refused: unknown field `description`, expected one of `id`, `name`, `url`, "
       "`public_key_b64` at line 1 "
       "column 45"},
      {"market-source-record", R"([{"id":"a","id":"a"}])",
       "refused: duplicate field `id` at line 1 column 15"},
      {"market-source-record", R"({"id":"a","name":"A","url":"u"})",
       "refused: invalid type: map, expected a sequence at line 1 column 0"},
      {"market-source-record", "[1]",
       "refused: invalid type: integer `1`, expected struct MarketSourceRecord at line 1 column 2"},
      // From a page message's buffered `sources`.
      {"market-source-record", R"([{"url":"u","name":"N","id":"i"}])",
       R"([{"id":"i","name":"N","url":"u","public_key_b64":null}])", Output::inspected,
       Source::content},
      {"market-source-record", "[{}]", "refused: missing field `id`", Output::inspected,
       Source::content},
      {"market-source-record", R"([["a","A","u","k",1]])",
       "refused: invalid length 5, expected 4 elements in sequence", Output::inspected,
       Source::content},
      {"market-source-record", "null", "refused: invalid type: null, expected a sequence",
       Output::inspected, Source::content},
      // The file text and the page value.
      {"market-source-record",
       R"([{"id":"a","name":"A","url":"https://a","public_key_b64":null},)"
       R"({"id":"b","name":"B","url":"https://b","public_key_b64":"AAAA"}])",
       "[\n"
       "  {\n"
       "    \"id\": \"a\",\n"
       "    \"name\": \"A\",\n"
       "    \"url\": \"https://a\"\n"
       "  },\n"
       "  {\n"
       "    \"id\": \"b\",\n"
       "    \"name\": \"B\",\n"
       "    \"url\": \"https://b\",\n"
       "    \"public_key_b64\": \"AAAA\"\n"
       "  }\n"
       "]",
       Output::written},
      {"market-source-record",
       R"([{"id":"a","name":"A","url":"https://a"},["b","B","https://b","K"]])",
       R"([{"id":"a","name":"A","url":"https://a"},{"id":"b","name":"B","public_key_b64":"K","url":"https://b"}])",
       Output::page},
  };
  testing::expect_shown(cases);
}

TEST(MarketSources, FileTextReadsBackAsTheList) {
  const std::vector<MarketSourceRecord> lists[] = {
      {},
      {{"vaxo", "官方市场", "https://market.example/v1", std::nullopt},
       {"mine", "Mine \"quoted\"", "https://x.example/?a=1&b=\\", "ab+/="}},
  };
  for (const auto& list : lists) {
    const std::string text = encode_market_sources(list);
    auto back = MarketSourceRecord::deserialize(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, list);
  }
}

TEST(MarketSources, WritesARecordAsAnArrayElement) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("sources");
  w.begin_array();
  MarketSourceRecord{"a", "A", "https://a", std::nullopt}.write_json(w);
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"sources\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"A\",\n"
            "      \"url\": \"https://a\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace kesu::desktop_shell
