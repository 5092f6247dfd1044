#include "device-agent/builtin_connectors/catalog.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "device-agent/builtin_connectors/arguments.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;
using base::text::ascii_lower;

constexpr std::size_t kMaxQueryBytes = 256;
constexpr std::size_t kMaxCategoryBytes = 64;
constexpr std::uint64_t kDefaultLimit = 15;
constexpr std::uint64_t kMaxLimit = 50;
constexpr std::string_view kNothingFound = "未在内置精选插件目录中找到完全匹配的插件。";

constexpr std::string_view kTags1[] = {"remote", "qr",   "mobile", "e2ee", "supervision",
                                       "远程",   "扫码", "手机",   "监工", "派单"};
constexpr std::string_view kTags2[] = {"theme", "palette", "amber", "warm",
                                       "外观",  "主题",    "配色",  "暖色"};
constexpr std::string_view kTags3[] = {"theme", "palette", "midnight", "blue", "dark",
                                       "外观",  "主题",    "极夜",     "深色"};
constexpr std::string_view kTags4[] = {"theme", "palette", "forest", "green",
                                       "外观",  "主题",    "护眼",   "绿色"};
constexpr std::string_view kTags5[] = {"filesystem", "file",    "read", "write", "search",
                                       "mcp",        "builtin", "文件", "目录",  "搜索"};
constexpr std::string_view kTags6[] = {"clipboard", "copy",   "paste", "mcp",
                                       "builtin",   "剪贴板", "复制",  "粘贴"};
constexpr std::string_view kTags7[] = {"system", "shell",   "command", "monitor", "process",
                                       "mcp",    "builtin", "系统",    "命令",    "多显示器"};
constexpr std::string_view kTags8[] = {"market",  "store", "plugin", "search", "mcp",
                                       "builtin", "商城",  "插件",   "推荐"};
constexpr std::string_view kTags9[] = {"playwright", "browser", "web",  "automation",
                                       "mcp",        "浏览器",  "网页", "填表"};
constexpr std::string_view kTags10[] = {"chrome",      "devtools", "browser", "debug",
                                        "performance", "mcp",      "浏览器",  "调试"};
constexpr std::string_view kTags11[] = {"github", "git", "repo", "pr",   "issue",
                                        "code",   "mcp", "开发", "代码", "仓库"};
constexpr std::string_view kTags12[] = {"memory", "knowledge", "graph", "mcp", "记忆", "知识图谱"};
constexpr std::string_view kTags13[] = {"skill", "office", "docs", "summary",
                                        "技能",  "办公",   "文档", "纪要"};
constexpr std::string_view kTags14[] = {"skill", "dev",  "developer", "code",
                                        "git",   "技能", "开发",      "排查"};
constexpr std::string_view kTags15[] = {"menu",     "shortcut", "orb",     "quick",
                                        "快捷菜单", "右键",     "整理桌面"};
constexpr std::string_view kTags16[] = {"companion", "pet",  "orb",  "halo", "minimal", "desktop",
                                        "伙伴",      "桌宠", "伴侣", "光环", "Lumeth"};
constexpr std::string_view kTags17[] = {"companion", "pet",  "orb",  "capsule", "desktop",
                                        "伙伴",      "桌宠", "伴侣", "灵动",    "Lumeth"};
constexpr std::string_view kTags18[] = {
    "surface",       "ambient", "overlay",  "transparent", "borderless", "experimental",
    "click-through", "浮层",    "浮层界面", "无界",        "透明",       "实验版"};

// clang-format off
constexpr std::array<CatalogEntry, 18> kCatalog{{
    {"vaxo.remote-control", "扫码直连远程控制", "Tavren Vaxo", "Built-in", "1.0.0", "remote_control", "远程控制", "local_control",
     "手机扫码直连或远程操控这台电脑，支持实时画面监工、语音/文字派单、6 位验证码防偷拍配对与一键急停。可随时从「已安装」或商城彻底卸载，卸载即清零密钥与连接。",
     kTags1, std::nullopt, true},
    {"market.theme-amber", "amber 暖色主题", "Tavren Vaxo", "Built-in", "1.0.0", "theme", "主题", "read_only",
     "温暖柔和的暖纸质感配色方案，适合长时间阅读与对话。",
     kTags2, std::nullopt, false},
    {"market.theme-midnight", "深邃极夜主题", "Tavren Vaxo", "Built-in", "1.0.0", "theme", "主题", "read_only",
     "冷静锐利的蓝紫强调色主题，适合夜间与开发专注场景。",
     kTags3, std::nullopt, false},
    {"market.theme-forest", "青松护眼主题", "Tavren Vaxo", "Built-in", "1.0.0", "theme", "主题", "read_only",
     "清新的松绿护眼强调色，减轻长时间办公视觉疲劳。",
     kTags4, std::nullopt, false},
    {"market.builtin-filesystem", "本地文件（原生内置）", "Tavren Vaxo", "Built-in", "1.0.0", "connector", "文件", "local_exec",
     "纯原生内置，无需安装 Node.js。安全读写、按行查看、局部替换、列目录、搜索与元信息查询。",
     kTags5, std::nullopt, true},
    {"market.builtin-clipboard", "剪贴板（原生内置）", "Tavren Vaxo", "Built-in", "1.0.0", "connector", "系统", "local_exec",
     "纯原生内置，无需安装 Node.js。直接读写本机剪贴板，长中文、代码与表格秒级粘贴无乱码。",
     kTags6, std::nullopt, true},
    {"market.builtin-system", "系统与命令（原生内置）", "Tavren Vaxo", "Built-in", "1.0.0", "connector", "系统", "local_exec",
     "纯原生内置，无需安装 Node.js。受控执行命令（限时限流）、打开文件或链接、查看系统与多显示器信息并切换采集屏幕。",
     kTags7, std::nullopt, true},
    {"market.builtin-market-search", "插件商城搜索（AI 助手）", "Tavren Vaxo", "Built-in", "1.0.0", "connector", "系统", "read_only",
     "纯原生内置，只读检索Tavren插件商城与官方 MCP 目录。让Tavren能帮你发现并推荐插件，绝不静默自动安装。",
     kTags8, std::nullopt, true},
    {"market.playwright", "Playwright 浏览器", "Microsoft", "Apache-2.0", "0.0.84", "connector", "浏览器", "network",
     "在单独的浏览器里打开网页、点击、填表，按页面结构读取内容，比看截图更准更省。",
     kTags9, "Node.js", false},
    {"market.chrome-devtools", "Chrome DevTools", "Google Chrome", "Apache-2.0", "1.12.0", "connector", "浏览器", "network",
     "控制 Chrome，读取网页、网络请求和控制台日志，分析页面性能。",
     kTags10, "Node.js 和 Chrome", false},
    {"market.github", "GitHub", "GitHub", "MIT", "remote", "connector", "开发", "network",
     "查看和管理仓库、问题和拉取请求。需要一个 GitHub 个人访问令牌。",
     kTags11, "GitHub 个人访问令牌", false},
    {"market.memory", "知识图谱记忆", "Model Context Protocol", "MIT", "2.1.0", "connector", "记忆", "local_exec",
     "把人物、事项和它们的关系存成这台电脑上的知识图谱，换一次对话也记得。",
     kTags12, "Node.js", false},
    {"market.skill-office-assistant", "办公与文档整理技能", "Tavren Vaxo", "MIT OR Apache-2.0", "1.0.0", "skill", "技能", "read_only",
     "为Tavren提供桌面文档归档、会议纪要提炼与表格整理的最佳实践技能包（SKILL.md）。",
     kTags13, std::nullopt, false},
    {"market.skill-dev-assistant", "开发者工作流技能", "Tavren Vaxo", "MIT OR Apache-2.0", "1.0.0", "skill", "技能", "read_only",
     "为Tavren提供代码排查、日志定位与提交前检查的规范化工作流技能包（SKILL.md）。",
     kTags14, std::nullopt, false},
    {"market.menu-daily-shortcuts", "每日高频快捷菜单", "Tavren Vaxo", "MIT OR Apache-2.0", "1.0.0", "menu", "快捷菜单", "read_only",
     "在伙伴右键菜单中添加「整理桌面」「总结当前窗口」「检查屏幕状态」一键指令。",
     kTags15, std::nullopt, false},
    {"vaxo.minimal-halo", "Lumeth极简光环", "Tavren Vaxo", "MIT OR Apache-2.0", "1.0.0", "companion", "伙伴", "read_only",
     "默认预装桌面伙伴插件：极简曜石光环与香槟金微核伴侣，克制呼吸动效，悬停与执行时灵动展开；可随时切换其他桌宠、关闭桌宠或彻底卸载。",
     kTags16, std::nullopt, false},
    {"vaxo.default-companion", "Lumeth灵动伴侣", "Tavren Vaxo", "MIT OR Apache-2.0", "1.0.0", "companion", "伙伴", "read_only",
     "官方可选桌面伙伴插件：深曜石液态玻璃与香槟金Orvane徽记伴侣，静默收束、灵动展开，支持语音播报波形与快捷操作；可随时从插件商城一键安装、切换或彻底卸载。",
     kTags17, std::nullopt, false},
    {"market.surface-ambient-experimental", "Lumeth无界浮层（实验版）", "Tavren Vaxo", "MIT OR Apache-2.0", "1.0.0-exp.1", "surface", "浮层界面", "read_only",
     "【实验版】可选安装的 0% 全透明无边框置顶浮层界面：空区域鼠键直通下层应用、仅保留悬浮回应与右上角控制胶囊；可随时切回经典实色窗口或卸载恢复默认体验。",
     kTags18, std::nullopt, false},
}};
// clang-format on

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The entry's score for the lowered terms, or none when a term matches nowhere.
std::optional<std::uint32_t> score(const CatalogEntry& entry,
                                   const std::vector<std::string>& terms) {
  if (terms.empty()) return 1;
  const std::string id = ascii_lower(entry.id);
  const std::string name = ascii_lower(entry.name);
  const std::string category = ascii_lower(entry.category);
  const std::string kind = ascii_lower(entry.kind);
  const std::string publisher = ascii_lower(entry.publisher);
  const std::string summary = ascii_lower(entry.summary);
  std::vector<std::string> tags;
  for (auto tag : entry.tags) tags.push_back(ascii_lower(tag));
  std::uint32_t total = 0;
  for (const auto& term : terms) {
    std::uint32_t s = 0;
    if (term == id || term == name) {
      s = 12;
    } else {
      if (contains(id, term)) s += 6;
      if (contains(name, term)) s += 8;
    }
    if (contains(category, term) || contains(kind, term)) s += 5;
    if (std::ranges::any_of(tags, [&](const std::string& tag) { return contains(tag, term); })) {
      s += 4;
    }
    if (contains(publisher, term)) s += 2;
    if (contains(summary, term)) s += 2;
    if (s == 0) return std::nullopt;
    if (__builtin_add_overflow(total, s, &total)) total = std::numeric_limits<std::uint32_t>::max();
  }
  return total;
}

FreeValue recommendation(const CatalogEntry& e) {
  FreeValue r = FreeValue::object();
  r["builtin"] = e.builtin;
  r["catalog_read_only"] = true;
  r["category"] = e.category;
  r["id"] = e.id;
  r["kind"] = e.kind;
  r["license"] = e.license;
  r["name"] = e.name;
  r["publisher"] = e.publisher;
  r["requires"] = e.requirement ? FreeValue(*e.requirement) : FreeValue(nullptr);
  r["risk_tier"] = e.risk_tier;
  r["summary"] = e.summary;
  r["version"] = e.version;
  return r;
}

}  // namespace

std::span<const CatalogEntry> curated_catalog() {
  return kCatalog;
}

Outcome search_plugins(const FreeValue& arguments) {
  auto query_argument = required_string(arguments, "query");
  if (!query_argument) return std::unexpected(std::move(query_argument.error()));
  const std::string_view query = base::text::trim(*query_argument);
  if (query.size() > kMaxQueryBytes || contains(query, std::string_view("\0", 1))) {
    return tool_error("query must be at most 256 bytes without NUL characters");
  }

  std::optional<std::string> filter;
  if (const auto found = arguments.is_object() ? arguments.find("category") : arguments.end();
      found != arguments.end() && !found->is_null()) {
    if (!found->is_string()) return tool_error("category must be a string");
    const std::string_view category = base::text::trim(found->get_ref<const std::string&>());
    if (category.size() > kMaxCategoryBytes || contains(category, std::string_view("\0", 1))) {
      return tool_error("category must be at most 64 bytes without NUL characters");
    }
    if (!category.empty()) filter = ascii_lower(category);
  }

  const std::uint64_t limit = std::clamp<std::uint64_t>(
      optional_integer(arguments, "limit").value_or(kDefaultLimit), 1, kMaxLimit);

  std::vector<std::string> terms;
  for (auto term : base::text::split_white_space(query)) terms.push_back(ascii_lower(term));

  struct Match {
    const CatalogEntry* entry;
    std::uint32_t score;
  };
  std::vector<Match> matches;
  for (const auto& entry : kCatalog) {
    if (filter && !contains(ascii_lower(entry.category), *filter) &&
        !contains(ascii_lower(entry.kind), *filter)) {
      continue;
    }
    if (auto s = score(entry, terms)) matches.push_back({&entry, *s});
  }
  std::ranges::stable_sort(matches, [](const Match& a, const Match& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.entry->builtin != b.entry->builtin) return a.entry->builtin;
    return a.entry->id < b.entry->id;
  });
  const std::size_t total = matches.size();
  const std::size_t kept = std::min<std::uint64_t>(limit, total);

  std::string text;
  FreeValue recommendations = FreeValue::array();
  for (std::size_t i = 0; i < kept; ++i) {
    const CatalogEntry& e = *matches[i].entry;
    if (i > 0) text += '\n';
    text += "- ";
    text += e.name;
    text += " [";
    text += e.id;
    text += "] (";
    text += e.category;
    text += " · ";
    text += e.kind;
    text += "): ";
    text += e.summary;
    recommendations.push_back(recommendation(e));
  }
  if (kept == 0) text = kNothingFound;

  FreeValue structured = FreeValue::object();
  structured["catalog_read_only"] = true;
  structured["category"] = filter ? FreeValue(*filter) : FreeValue(nullptr);
  structured["count"] = kept;
  structured["query"] = query;
  structured["recommendations"] = std::move(recommendations);
  structured["total_matches"] = total;
  return tool_success(std::move(text), std::move(structured));
}

}  // namespace kesu::device_agent::builtin_connectors
