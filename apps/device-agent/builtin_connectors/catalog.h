// The built-in market connector: search_plugins, a read-only search of the curated catalogue of
// 18 plugins compiled into the agent (remote control, themes, the built-in connectors, a few
// outside connectors, skills, a quick menu, desktop companions and an experimental surface).
//
// The query is trimmed and split at white space into terms; every term must match somewhere in
// an entry (its id, name, category, kind, tags, publisher or summary, compared in ASCII lower
// case), and the entry's score adds up what each term matched. Answers come best first: by
// score, built-in entries first among equals, then by id. An optional `category` filters on the
// entry's category or kind; `limit` keeps 1 to 50 of the matches (15 by default). Nothing is
// ever installed or changed: every recommendation says `catalog_read_only`.
//
//   auto outcome = search_plugins(json::read_free(R"({"query":"github"})").value());
//   // "- GitHub [market.github] (开发 · connector): 查看和管理仓库、问题和拉取请求。..."
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/json/value.h"
#include "device-agent/builtin_connectors/tool_result.h"

namespace kesu::device_agent::builtin_connectors {

struct CatalogEntry {
  std::string_view id;
  std::string_view name;
  std::string_view publisher;
  std::string_view license;  // "Built-in" for the agent's own rows
  std::string_view version;
  std::string_view kind;  // remote_control, theme, connector, skill, menu, companion, surface
  std::string_view category;
  std::string_view risk_tier;  // local_control, read_only, local_exec, network
  std::string_view summary;
  std::span<const std::string_view> tags;  // searched, never returned
  // What the user must have for it (the member `requires` of a recommendation).
  std::optional<std::string_view> requirement;
  bool builtin = false;
};

// The 18 entries, in the catalogue's order.
[[nodiscard]] std::span<const CatalogEntry> curated_catalog();

// A success result, or an error result for a query or category out of bounds; the reason
// "missing or invalid string argument 'query'" when `query` is absent or not a string.
[[nodiscard]] Outcome search_plugins(const base::json::FreeValue& arguments);

}  // namespace kesu::device_agent::builtin_connectors
