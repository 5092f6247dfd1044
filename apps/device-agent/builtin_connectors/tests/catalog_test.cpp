#include "device-agent/builtin_connectors/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;

FreeValue search(const std::string& arguments_json) {
  auto arguments = base::json::read_free(arguments_json);
  EXPECT_TRUE(arguments) << arguments_json;
  auto outcome = search_plugins(arguments.value_or(FreeValue::object()));
  if (!outcome) return "reason: " + outcome.error();
  return outcome->value;
}

std::vector<std::string> ids(const FreeValue& result) {
  std::vector<std::string> out;
  for (const auto& r : result["structuredContent"]["recommendations"]) out.push_back(r["id"]);
  return out;
}

TEST(Catalog, EmptyQueryListsBuiltInFirstThenById) {
  for (const char* query : {R"({"query":""})", R"({"query":" \t\u3000 "})"}) {
    const FreeValue result = search(query);
    EXPECT_EQ(result["structuredContent"]["total_matches"], 18) << query;
    EXPECT_EQ(result["structuredContent"]["count"], 15) << query;
    EXPECT_EQ(
        ids(result),
        (std::vector<std::string>{
            "market.builtin-clipboard", "market.builtin-filesystem", "market.builtin-market-search",
            "market.builtin-system", "vaxo.remote-control", "market.chrome-devtools",
            "market.github", "market.memory", "market.menu-daily-shortcuts", "market.playwright",
            "market.skill-dev-assistant", "market.skill-office-assistant",
            "market.surface-ambient-experimental", "market.theme-amber", "market.theme-forest"}))
        << query;
  }
}

TEST(Catalog, TermsScoreWhereTheyMatch) {
  struct Case {
    std::string arguments;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      // 5 (kind) + 4 (tag) + 6 (id) each, so by id.
      {R"({"query":"theme"})",
       {"market.theme-amber", "market.theme-forest", "market.theme-midnight"}},
      // Every term must match; the clipboard connector alone has both.
      {R"({"query":"Clipboard  COPY"})", {"market.builtin-clipboard"}},
      {R"({"query":"clipboard copy nowhere-at-all"})", {}},
      // GitHub: id 6 + name 8 + tag 4 + publisher 2 + summary 2; the developer skill: tag 4.
      {R"({"query":"git"})", {"market.github", "market.skill-dev-assistant"}},
      // Playwright: name 8 + category 5 + tag 4 + summary 2; Chrome DevTools: category and tag.
      {R"({"query":"浏览器"})", {"market.playwright", "market.chrome-devtools"}},
      // Both companions: name 8 + tag 4, by id; the surface: name alone.
      {R"({"query":"lumeth"})",
       {"vaxo.default-companion", "vaxo.minimal-halo", "market.surface-ambient-experimental"}},
      // A category filters on the category or the kind, lower-cased and trimmed.
      {R"({"query":"","category":" THEME "})",
       {"market.theme-amber", "market.theme-forest", "market.theme-midnight"}},
      {R"({"query":"","category":"系统"})",
       {"market.builtin-clipboard", "market.builtin-market-search", "market.builtin-system"}},
      {R"({"query":"","category":null,"limit":3})",
       {"market.builtin-clipboard", "market.builtin-filesystem", "market.builtin-market-search"}},
      {R"({"query":"","category":"   ","limit":0})", {"market.builtin-clipboard"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(search(c.arguments)), c.ids) << c.arguments;
}

TEST(Catalog, LimitRules) {
  struct Case {
    std::string limit;
    int count;
  };
  const Case cases[] = {{"0", 1},    {"1", 1},    {"500", 18},   {"-3", 15},
                        {"2.5", 15}, {"5.0", 15}, {"\"7\"", 15}, {"null", 15}};
  for (const auto& c : cases) {
    const FreeValue result = search(R"({"query":"","limit":)" + c.limit + "}");
    EXPECT_EQ(result["structuredContent"]["count"], c.count) << c.limit;
    EXPECT_EQ(result["structuredContent"]["total_matches"], 18) << c.limit;
  }
}

TEST(Catalog, AnswersInFull) {
  EXPECT_EQ(
      search(R"({"query":" GitHub "})"),
      base::json::read_free(
          R"({"content":[{"text":"- GitHub [market.github] (开发 · connector): 查看和管理仓库、问题和拉取请求。需要一个 GitHub 个人访问令牌。","type":"text"}],"isError":false,)"
          R"("structuredContent":{"catalog_read_only":true,"category":null,"count":1,"query":"GitHub",)"
          R"("recommendations":[{"builtin":false,"catalog_read_only":true,"category":"开发",)"
          R"("id":"market.github","kind":"connector","license":"MIT","name":"GitHub",)"
          R"("publisher":"GitHub","requires":"GitHub 个人访问令牌","risk_tier":"network",)"
          R"("summary":"查看和管理仓库、问题和拉取请求。需要一个 GitHub 个人访问令牌。","version":"remote"}],)"
          R"("total_matches":1}})")
          .value());
  const FreeValue amber = search(R"({"query":"amber"})");
  EXPECT_EQ(amber["content"][0]["text"],
            "- amber 暖色主题 [market.theme-amber] (主题 · theme): "
            "温暖柔和的暖纸质感配色方案，适合长时间阅读与对话。");
  EXPECT_EQ(amber["structuredContent"]["recommendations"][0]["requires"], nullptr);
  const FreeValue none = search(R"({"query":"zzz","category":"Theme"})");
  EXPECT_EQ(none["content"][0]["text"], "未在内置精选插件目录中找到完全匹配的插件。");
  EXPECT_EQ(none["structuredContent"]["category"], "theme");
  EXPECT_EQ(none["structuredContent"]["count"], 0);
  EXPECT_EQ(none["structuredContent"]["recommendations"], FreeValue::array());
  // The built-in connectors' summaries open with the same clause.
  for (const auto& entry : curated_catalog()) {
    if (entry.kind == "connector" && entry.builtin) {
      EXPECT_TRUE(entry.summary.starts_with("纯原生内置，")) << entry.id;
    }
  }
}

TEST(Catalog, RefusesArgumentsOutOfBounds) {
  const std::string at_limit(256, 'q');
  struct Case {
    std::string arguments;
    FreeValue text;  // the error text, or the reason
  };
  const Case cases[] = {
      {R"({"query":7})", "reason: missing or invalid string argument 'query'"},
      {R"(["github"])", "reason: missing or invalid string argument 'query'"},
      {R"({"query":"  )" + at_limit + R"(  "})", "未在内置精选插件目录中找到完全匹配的插件。"},
      {R"({"query":")" + at_limit + R"(q"})",
       "query must be at most 256 bytes without NUL characters"},
      {R"({"query":"a\u0000b"})", "query must be at most 256 bytes without NUL characters"},
      {R"({"query":"","category":5})", "category must be a string"},
      {R"({"query":"","category":[]})", "category must be a string"},
      {R"({"query":"","category":")" + std::string(65, 'c') + R"("})",
       "category must be at most 64 bytes without NUL characters"},
      {R"({"query":"","category":"\u0000"})",
       "category must be at most 64 bytes without NUL characters"},
  };
  for (const auto& c : cases) {
    const FreeValue result = search(c.arguments);
    EXPECT_EQ(result.is_string() ? result : result["content"][0]["text"], c.text) << c.arguments;
  }
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
