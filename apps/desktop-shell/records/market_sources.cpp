#include "desktop-shell/records/market_sources.h"

#include "desktop-shell/records/page_value.h"

namespace kesu::desktop_shell {

std::expected<std::vector<MarketSourceRecord>, json::Error> MarketSourceRecord::deserialize(
    std::string_view text) {
  return json::read<std::vector<MarketSourceRecord>>(text);
}

std::expected<std::vector<MarketSourceRecord>, json::Error> MarketSourceRecord::deserialize_content(
    const json::Content& content, std::uint32_t root) {
  return json::read<std::vector<MarketSourceRecord>>(content, root);
}

void MarketSourceRecord::write_json(json::Writer& w) const {
  json::Codec<MarketSourceRecord>::write(w, *this);
}

std::string encode_market_sources(const std::vector<MarketSourceRecord>& sources) {
  return json::utf8_by_construction(json::write_pretty(sources));
}

json::FreeValue market_sources_to_json(const std::vector<MarketSourceRecord>& sources) {
  return page_value(sources);
}

}  // namespace kesu::desktop_shell
