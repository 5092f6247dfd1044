#include "desktop-shell/web/page_intake.h"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/url/url.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/plugins/validation.h"
#include "desktop-shell/session/launcher_session.h"
#include "desktop-shell/web/payload_limits.h"

namespace kesu::desktop_shell {
namespace {

namespace m = message;
using plugins::is_identifier;  // the token rule: 1 to 128 ASCII letters, digits, "-", "_"

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool safe(std::uint64_t value) {
  return value <= kMaxSafeInteger;
}

bool bytes_between(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

// At most `limit` characters, no NUL.
bool chars_within(std::string_view text, std::size_t limit) {
  return plugins::text_within(text, limit);
}

bool token_if_given(const std::optional<std::string>& value) {
  return !value || is_identifier(*value);
}

bool theme_base(std::string_view base) {
  return base == "classic" || base == kSecondThemeBase;
}

bool percent(std::uint8_t value) {
  return value <= 100;
}

bool window_percent(std::uint8_t value) {
  return value >= 20 && value <= 100;
}

constexpr std::array<std::string_view, 8> kPresentationTasks = {
    "error",       "paused",       "stopped",       "completed",
    "task_active", "thread_ended", "awaiting_user", "operation_running"};
constexpr std::array<std::string_view, 12> kPresentationStates = {
    "idle",     "error",     "paused",    "offline",   "message",   "speaking",
    "thinking", "observing", "executing", "listening", "completed", "thread_ended"};
constexpr std::array<std::string_view, 2> kWorkModes = {"auto", "after_conversation"};
constexpr std::array<std::string_view, 4> kScreenStates = {"live", "held", "connecting",
                                                           "unconnected"};
constexpr std::array<std::string_view, 10> kAuthOperations = {
    "login",    "renew",        "logout",        "enroll",         "session",
    "register", "cancel_login", "revoke_device", "switch_account", "authorize_device"};
constexpr std::array<std::string_view, 8> kEdges = {"n", "s", "e", "w", "ne", "nw", "se", "sw"};
constexpr std::array<std::string_view, 3> kWindowActions = {"close", "minimize", "toggle_maximize"};

// The texts every market install carries.
template <class T>
bool plugin_metadata(const T& m) {
  return plugins::is_valid_plugin_id(m.id) && !base::text::trim(m.name).empty() &&
         chars_within(m.name, 60) && m.version.size() <= 32 && !has_nul(m.version) &&
         chars_within(m.author, 60) && chars_within(m.description, 300);
}

// The value rules of each kind with members; kinds without rules pass.
struct FieldRules {
  bool operator()(const m::OrbResize& r) const {
    return r.width >= 32 && r.width <= 640 && r.height >= 32 && r.height <= 480;
  }
  bool operator()(const m::Presentation& p) const {
    return one_of(p.state, kPresentationStates) && p.label.size() <= 256 &&
           token_if_given(p.runtime_id);
  }
  bool operator()(const m::VoiceSession& v) const {
    return safe(v.generation) && (v.runtime_id || !v.enabled) && token_if_given(v.runtime_id);
  }
  bool operator()(const m::VoiceEngine& v) const { return safe(v.generation); }
  bool operator()(const m::VoicePause& v) const { return safe(v.generation); }
  bool operator()(const m::VoiceWanted& v) const { return safe(v.generation); }
  bool operator()(const m::VoiceListen& v) const {
    return safe(v.generation) && token_if_given(v.runtime_id);
  }
  bool operator()(const m::WorkModeState& w) const { return one_of(w.work_mode, kWorkModes); }
  bool operator()(const m::MenuState& s) const {
    return one_of(s.work_mode, kWorkModes) && one_of(s.screen_state, kScreenStates) &&
           (!s.reason || s.reason->size() <= 256);
  }
  bool operator()(const m::VoiceReply& r) const {
    return safe(r.generation) && token_if_given(r.runtime_id) && is_identifier(r.record_id) &&
           bytes_between(r.text, 1, 16'384) && !has_nul(r.text);
  }
  bool operator()(const m::AuthRequest& a) const {
    return safe(a.request_id) && safe(a.generation) && one_of(a.operation, kAuthOperations) &&
           a.consent == session::operation_requires_consent(a.operation);
  }
  bool operator()(const m::DraftUpdate& d) const {
    return d.text.size() <= 1'048'576 && !has_nul(d.text) && safe(d.revision);
  }
  bool operator()(const m::OpenExternalUrl& o) const {
    return o.url.size() <= 4096 && !has_nul(o.url);
  }
  bool operator()(const m::PluginChoose& c) const {
    if (c.kind != "theme" && c.kind != "surface" && c.kind != "companion") return false;
    if (c.id && !bytes_between(*c.id, 1, 64)) return false;
    if (!c.builtin) return true;
    if (c.kind == "theme") return theme_base(*c.builtin);
    if (c.kind == "companion") return *c.builtin == "default";
    return false;  // a surface has no built-in choice
  }
  bool operator()(const m::PluginRemove& r) const { return bytes_between(r.id, 1, 64); }
  bool operator()(const m::PluginConnectorEnable& e) const { return bytes_between(e.id, 1, 64); }
  bool operator()(const m::PluginCreateCompanion& c) const { return chars_within(c.name, 60); }
  bool operator()(const m::PluginCreateTheme& t) const {
    return chars_within(t.name, 60) && theme_base(t.base) &&
           (!t.accent || plugins::is_colour(*t.accent)) && percent(t.tint);
  }
  bool operator()(const m::PluginConnectorAdd& c) const {
    if (c.id && !bytes_between(*c.id, 1, 64)) return false;
    if (!plugins::within_60_chars(c.name)) return false;
    if (c.author && !plugins::within_60_chars(*c.author)) return false;
    if (c.description && !plugins::within_300_chars(*c.description)) return false;
    if (c.version && c.version->size() > 32) return false;
    return c.secrets.size() <= 8 &&
           std::all_of(c.secrets.begin(), c.secrets.end(),
                       [](const auto& secret) { return secret.second.size() <= 4096; });
  }
  bool operator()(const m::MarketInstallTheme& t) const {
    return plugin_metadata(t) && !t.theme.background && !plugins::validate_theme(t.theme);
  }
  bool operator()(const m::MarketInstallMenu& t) const {
    return plugin_metadata(t) && !plugins::validate_menu(t.menu.items);
  }
  bool operator()(const m::MarketInstallRemoteControl& r) const {
    return r.id == plugins::kRemoteControlPluginId && plugin_metadata(r) &&
           r.remote_control.mode == "builtin_e2e_v1";
  }
  bool operator()(const m::MarketInstallSurface& s) const {
    return plugin_metadata(s) && percent(s.surface.opacity) &&
           window_percent(s.surface.window_opacity) &&
           (!s.surface.idle_opacity || percent(*s.surface.idle_opacity));
  }
  bool operator()(const m::MarketInstallCompanion& c) const {
    return plugins::is_valid_plugin_id(c.id);
  }
  bool operator()(const m::MarketSourcesSave& s) const {
    return market_sources_acceptable(s.sources);
  }
  bool operator()(const m::PluginProfileImport& p) const {
    return bytes_between(p.json, 1, 262'144) && !has_nul(p.json);
  }
  bool operator()(const m::RemoteControlSetSlug& s) const {
    return bytes_between(s.slug, 1, 64) && !has_nul(s.slug);
  }
  bool operator()(const m::RemoteControlConfirmSas& c) const { return is_identifier(c.session_id); }
  bool operator()(const m::RemoteControlRevokePeer& r) const {
    return bytes_between(r.peer_id, 1, 128) && plugins::path_like_chars(r.peer_id);
  }
  bool operator()(const m::SurfaceUpdate& u) const {
    return percent(u.opacity) && window_percent(u.window_opacity) &&
           (!u.idle_opacity || percent(*u.idle_opacity));
  }
  bool operator()(const m::SurfaceInteractiveRects& r) const { return rects_acceptable(r.rects); }
  bool operator()(const m::ChatResize& r) const { return one_of(r.edge, kEdges); }
  bool operator()(const m::ChatWindowAction& a) const { return one_of(a.action, kWindowActions); }
  template <class Other>
  bool operator()(const Other&) const {
    return true;
  }
};

// Kinds without members are the empty records.
bool without_members(const Message& message) {
  return std::visit([](const auto& kind) { return std::is_empty_v<std::decay_t<decltype(kind)>>; },
                    static_cast<const message::Kinds&>(message));
}

std::size_t size_limit(const Message& message) {
  if (std::holds_alternative<m::PluginProfileImport>(message)) return kMaxProfileImportMessageBytes;
  if (std::holds_alternative<m::DraftUpdate>(message)) return kMaxPageMessageBytes;
  return kMaxPageMessageKindBytes;
}

// Kinds 0 to 7 come from either page, orb_resize from the orb page alone, all others from the
// chat page.
bool origin_allowed(const Message& message, bool from_orb) {
  if (message.index() <= 7) return true;
  return std::holds_alternative<m::OrbResize>(message) == from_orb;
}

std::optional<std::string> without_fragment(std::string_view text) {
  auto url = base::url::Url::parse(text);
  if (!url) return std::nullopt;
  std::string href = url->href();
  if (auto fragment = url->fragment()) href.resize(href.size() - fragment->size() - 1);
  return href;
}

// The last texts found to name one page. Every posted message and every delivery asks about the
// same few (the page's address, the frame's, the view's), up to three times a round trip, and
// the answer depends on the two texts alone: a text seen before is not parsed again.
class SamePageMemo {
 public:
  bool known(std::string_view a, std::string_view b) const {
    return std::any_of(pairs_.begin(), pairs_.end(),
                       [&](const auto& pair) { return pair.first == a && pair.second == b; });
  }
  void remember(std::string_view a, std::string_view b) {
    pairs_[next_] = {std::string(a), std::string(b)};
    next_ = (next_ + 1) % pairs_.size();
  }

 private:
  std::array<std::pair<std::string, std::string>, 4> pairs_;
  std::size_t next_ = 0;
};

// A page's address is long only in pathological cases; those are not kept.
constexpr std::size_t kMemoTextLimit = 4096;

bool same_page_url_parsed(std::string_view a, std::string_view b) {
  // Every posted message and every delivery compares the page's own address with the one WebKit
  // shows, nearly always the same text. The parser reads left to right and a "#" ends every part
  // before the fragment, so equal texts up to their first "#" parse to the same address but for
  // the fragment: one parse then says whether it is an address at all.
  if (a.substr(0, a.find('#')) == b.substr(0, b.find('#'))) return without_fragment(a).has_value();
  auto left = without_fragment(a);
  auto right = without_fragment(b);
  return left && right && *left == *right;
}

}  // namespace

bool same_page_url(std::string_view a, std::string_view b) {
  thread_local SamePageMemo memo;
  if (memo.known(a, b)) return true;
  if (!same_page_url_parsed(a, b)) return false;
  if (a.size() <= kMemoTextLimit && b.size() <= kMemoTextLimit) memo.remember(a, b);
  return true;
}

std::optional<Message> parse_page_message(bool from_orb, std::string_view text) {
  if (text.size() > kMaxPageMessageBytes) return std::nullopt;
  auto decoded = decode_page_message(text);
  if (!decoded) return std::nullopt;
  Message message = std::move(*decoded);
  if (text.size() > size_limit(message)) return std::nullopt;
  if (auto* presentation = std::get_if<m::Presentation>(&message)) {
    if (presentation->task && !one_of(*presentation->task, kPresentationTasks)) {
      presentation->task.reset();
    }
  }
  if (without_members(message)) {
    // The decoder ignores other members and takes an empty array form; the intake does not.
    const auto plain = nlohmann::json::parse(text, nullptr, false);
    if (!plain.is_object() || plain.size() != 1) return std::nullopt;
  }
  if (!origin_allowed(message, from_orb)) return std::nullopt;
  if (!std::visit(FieldRules{}, static_cast<const message::Kinds&>(message))) return std::nullopt;
  return message;
}

std::optional<Message> receive_page_message(bool from_orb, std::string_view page_url,
                                            const PagePost& post) {
  if (!post.main_frame || !post.frame_url || !post.view_url || !post.body) return std::nullopt;
  if (!same_page_url(*post.frame_url, page_url) || !same_page_url(*post.view_url, page_url)) {
    return std::nullopt;
  }
  return parse_page_message(from_orb, *post.body);
}

ui_events::PageMessage page_message_event(Message message, bool from_orb) {
  return {.message = std::move(message), .from_orb = from_orb};
}

}  // namespace kesu::desktop_shell
