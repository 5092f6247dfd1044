// Market sources: the user's list of plugin markets, kept in "market-sources.json", carried in
// plugin profiles and exchanged with the pages.
//
//   auto list = MarketSourceRecord::deserialize(text);                    // a JSON array
//   auto list = MarketSourceRecord::deserialize_content(content, member); // a page's `sources`
//   std::string file = encode_market_sources(*list);                      // "[]" when empty
//   json::FreeValue page = market_sources_to_json(*list);
//
// Lists keep the order given and have no length limit here; the plugin store checks the values
// (count, ids, names, URLs, keys) before it saves a list and after every read of the file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

struct MarketSourceRecord {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> public_key_b64;

  bool operator==(const MarketSourceRecord&) const = default;

  // A list of records from JSON text.
  [[nodiscard]] static std::expected<std::vector<MarketSourceRecord>, json::Error> deserialize(
      std::string_view text);
  // A list of records from a buffered page message member.
  [[nodiscard]] static std::expected<std::vector<MarketSourceRecord>, json::Error>
  deserialize_content(const json::Content& content, std::uint32_t root);

  // Writes the record as the next element of the array being written.
  void write_json(json::Writer& w) const;
};

constexpr auto json_record(json::For<MarketSourceRecord>) {
  using T = MarketSourceRecord;
  return json::record<T>("MarketSourceRecord", json::field("id", &T::id),
                         json::field("name", &T::name), json::field("url", &T::url),
                         json::field("public_key_b64", &T::public_key_b64, json::defaulted));
}

// The text of "market-sources.json": a pretty array of the records, no final line feed.
[[nodiscard]] std::string encode_market_sources(const std::vector<MarketSourceRecord>& sources);

// The list as a page value: an array of objects, `public_key_b64` only when present.
[[nodiscard]] json::FreeValue market_sources_to_json(
    const std::vector<MarketSourceRecord>& sources);

}  // namespace kesu::desktop_shell
