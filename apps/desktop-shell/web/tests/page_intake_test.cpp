// The intake's rules: each row is one post text from one page and whether it is admitted; then
// the rules on the post around the text (frame, page, body kind) and the page comparison.
#include <gtest/gtest.h>

#include <string>

#include "desktop-shell/web/page_intake.h"

namespace kesu::desktop_shell {
namespace {

constexpr bool kOrb = true;
constexpr bool kChat = false;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A text of exactly `size` bytes: the message padded with spaces (white space after the value).
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

std::string rects(std::size_t n, std::string_view rect = "[0,0,10,10]") {
  std::string list;
  for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::string(rect);
  return R"({"type":"surface_interactive_rects","rects":[)" + list + "]}";
}

std::string auth(std::string_view operation, bool consent, std::string_view generation = "1") {
  return R"({"type":"auth_request","operation":")" + std::string(operation) +
         R"(","request_id":1,"generation":)" + std::string(generation) + R"(,"consent":)" +
         (consent ? "true" : "false") + "}";
}

std::string install_theme(std::string_view theme, std::string_view name = "Warm") {
  return R"({"type":"market_install_theme","id":"t1","name":")" + std::string(name) +
         R"(","theme":)" + std::string(theme) + "}";
}

std::string hotkeys(std::size_t size) {
  const std::string shortcut =
      R"({"enabled":true,"ctrl":true,"alt":false,"shift":false,"win":false,"key":"P"})";
  return padded(R"({"type":"hotkeys_save","pause":)" + shortcut + R"(,"stop":)" + shortcut + "}",
                size);
}

struct Row {
  const char* what;
  bool from_orb;
  std::string text;
  bool admitted;
};

TEST(PageIntake, EachRuleAdmitsOrDrops) {
  const Row rows[] = {
      // Kinds without members: exactly {"type": tag}.
      {"ready from the orb", kOrb, R"({"type":"ready"})", true},
      {"ready from the chat", kChat, R"({"type":"ready"})", true},
      {"ready with another member", kChat, R"({"type":"ready","x":1})", false},
      {"ready as an array", kChat, R"(["ready"])", false},
      {"ready with an escaped tag", kChat, R"({"type":"re\u0061dy"})", true},
      {"session_reset from the chat", kChat, R"({"type":"session_reset"})", true},
      {"session_reset from the orb", kOrb, R"({"type":"session_reset"})", false},
      {"unknown kind", kChat, R"({"type":"reboot"})", false},
      {"not JSON", kChat, R"({"type":"ready")", false},
      {"a JSON text that is not a message", kChat, R"("ready")", false},
      // Origin and ranges of orb_resize.
      {"orb_resize from the orb", kOrb, R"({"type":"orb_resize","width":640,"height":480})", true},
      {"orb_resize from the chat", kChat, R"({"type":"orb_resize","width":640,"height":480})",
       false},
      {"orb_resize 641 wide", kOrb, R"({"type":"orb_resize","width":641,"height":480})", false},
      {"orb_resize 31 high", kOrb, R"({"type":"orb_resize","width":32,"height":31})", false},
      {"orb_resize with another member", kOrb,
       R"({"type":"orb_resize","width":64,"height":64,"x":1})", false},
      {"orb_resize as an array", kOrb, R"(["orb_resize",64,64])", true},
      // Vocabularies.
      {"presentation state outside the list", kChat,
       R"({"type":"presentation","state":"dancing","label":"","connected":true})", false},
      {"presentation runtime id with a dot", kChat,
       R"({"type":"presentation","state":"idle","label":"","connected":true,"runtime_id":"a.b"})",
       false},
      {"presentation label of 257 bytes", kChat,
       R"({"type":"presentation","state":"idle","label":")" + repeat("x", 257) +
           R"(","connected":true})",
       false},
      {"menu_state screen state", kChat,
       R"({"type":"menu_state","work_mode":"auto","screen_state":"asleep","frame_delay_seconds":null,"reason":null,"remaining_ai_operations":null,"listening":false,"read_aloud":false,"reading":false,"acting":false,"paused":false})",
       false},
      {"chat_resize edge", kChat, R"({"type":"chat_resize","edge":"nw"})", true},
      {"chat_resize unknown edge", kChat, R"({"type":"chat_resize","edge":"up"})", false},
      {"chat_window_action", kChat, R"({"type":"chat_window_action","action":"maximize"})", false},
      // Account operations and their one consent value; safe integers.
      {"enroll without consent", kChat, auth("enroll", false), false},
      {"enroll with consent", kChat, auth("enroll", true), true},
      {"login with consent", kChat, auth("login", true), false},
      {"login without consent", kChat, auth("login", false), true},
      {"an operation outside the ten", kChat, auth("format_disk", false), false},
      {"generation 2^53", kChat, auth("login", false, "9007199254740992"), false},
      {"generation 2^53 - 1", kChat, auth("login", false, "9007199254740991"), true},
      {"voice session enabled without a runtime", kChat,
       R"({"type":"voice_session","generation":1,"enabled":true})", false},
      {"voice session enabled with a runtime", kChat,
       R"({"type":"voice_session","generation":1,"enabled":true,"runtime_id":"Rt_1"})", true},
      {"voice reply with an empty text", kChat,
       R"({"type":"voice_reply","generation":1,"record_id":"r1","text":""})", false},
      {"voice reply with a NUL", kChat,
       R"({"type":"voice_reply","generation":1,"record_id":"r1","text":"a\u0000b"})", false},
      // Sizes: 24 KiB by kind, more for a profile import and a draft.
      {"hotkeys_save of 24576 bytes", kChat, hotkeys(24'576), true},
      {"hotkeys_save of 30000 bytes", kChat, hotkeys(30'000), false},
      {"profile import of 300000 bytes", kChat,
       padded(R"({"type":"plugin_profile_import","json":")" + repeat("x", 262'144) + R"("})",
              300'000),
       true},
      {"profile import member of 262145 bytes", kChat,
       R"({"type":"plugin_profile_import","json":")" + repeat("x", 262'145) + R"("})", false},
      {"draft of 2 MiB text escaping 1 MiB", kChat,
       R"({"type":"draft_update","text":")" + repeat("\\u0041", 349'525) + R"(","revision":1})",
       true},
      {"draft over 1 MiB decoded", kChat,
       R"({"type":"draft_update","text":")" + repeat("x", 1'048'577) + R"(","revision":1})", false},
      {"over 6 MiB plus 64", kChat, padded(R"({"type":"ready"})", 6'291'521), false},
      // Lists.
      {"24 rectangles", kChat, rects(24), true},
      {"25 rectangles", kChat, rects(25), false},
      {"a rectangle of no width", kChat, rects(1, "[5,0,5,10]"), false},
      {"a rectangle beyond 32768", kChat, rects(1, "[0,0,32768.5,10]"), false},
      {"a rectangle at -32768", kChat, rects(1, "[-32768,-32768,0,0]"), true},
      {"17 market sources", kChat,
       R"({"type":"market_sources_save","sources":[)" +
           [] {
             std::string s;
             for (int i = 0; i < 17; ++i)
               s += std::string(i ? "," : "") + R"({"id":"s","name":"n","url":"https://m/"})";
             return s;
           }() +
           "]}",
       false},
      // Plugin choices and market installs.
      {"built-in theme velmor", kChat,
       R"({"type":"plugin_choose","kind":"theme","builtin":"velmor"})", true},
      {"built-in theme of another name", kChat,
       R"({"type":"plugin_choose","kind":"theme","builtin":"dusk"})", false},
      {"built-in surface", kChat, R"({"type":"plugin_choose","kind":"surface","builtin":"x"})",
       false},
      {"built-in companion default", kChat,
       R"({"type":"plugin_choose","kind":"companion","builtin":"default"})", true},
      {"theme with an accent", kChat,
       R"({"type":"plugin_create_theme","name":"Mine","base":"classic","accent":"#a1b2c3","picture":false,"tint":100,"blur":0})",
       true},
      {"theme tint 101", kChat,
       R"({"type":"plugin_create_theme","name":"Mine","base":"classic","accent":null,"picture":false,"tint":101,"blur":0})",
       false},
      {"market theme", kChat, install_theme(R"({"base":"velmor"})"), true},
      {"market theme with a background", kChat,
       install_theme(R"({"base":"classic","background":"a.png"})"), false},
      {"market theme with a blank name", kChat, install_theme(R"({"base":"classic"})", " "), false},
      {"market remote control under another id", kChat,
       R"({"type":"market_install_remote_control","id":"remote","name":"R","remote_control":{"mode":"builtin_e2e_v1"}})",
       false},
      {"market remote control", kChat,
       R"({"type":"market_install_remote_control","id":"vaxo.remote-control","name":"R","remote_control":{"mode":"builtin_e2e_v1"}})",
       true},
      {"surface update window opacity 19", kChat,
       R"({"type":"surface_update","material":"none","chrome":"standard","opacity":50,"window_opacity":19})",
       false},
      {"revoke peer with a space", kChat,
       R"({"type":"remote_control_revoke_peer","peer_id":"peer 1"})", false},
      {"revoke peer", kChat, R"({"type":"remote_control_revoke_peer","peer_id":"p/1:a.b_c-d"})",
       true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_page_message(row.from_orb, row.text).has_value(), row.admitted) << row.what;
  }
}

TEST(PageIntake, AnUnknownPresentationTaskIsRemovedAndTheMessageAdmitted) {
  auto text = [](std::string_view task) {
    return R"({"type":"presentation","state":"thinking","label":"想","connected":true,"task":")" +
           std::string(task) + R"("})";
  };
  auto foo = parse_page_message(kChat, text("foo"));
  ASSERT_TRUE(foo);
  EXPECT_EQ(std::get<message::Presentation>(*foo).task, std::nullopt);
  EXPECT_EQ(std::get<message::Presentation>(*foo).label, "想");
  auto known = parse_page_message(kChat, text("awaiting_user"));
  ASSERT_TRUE(known);
  EXPECT_EQ(std::get<message::Presentation>(*known).task, "awaiting_user");
}

TEST(PageIntake, PostsCountOnlyFromTheMainFrameOfTheViewsOwnPageWithATextBody) {
  const std::string page = "https://h.example/?device=d1&host=desktop";
  const std::string ready = R"({"type":"ready"})";
  struct Case {
    const char* what;
    bool main_frame;
    std::optional<std::string> frame_url, view_url, body;
    bool admitted;
  };
  const Case cases[] = {
      {"the page itself", true, page, page, ready, true},
      {"a fragment moved", true, page + "#chat", page + "#x", ready, true},
      {"the host's case", true, "https://H.EXAMPLE/?device=d1&host=desktop", page, ready, true},
      {"an iframe", false, page, page, ready, false},
      {"the view left the page", true, page, "https://h.example/elsewhere", ready, false},
      {"the frame shows another query", true, page + "&mode=orb", page, ready, false},
      {"no frame URL", true, std::nullopt, page, ready, false},
      {"no view URL", true, page, std::nullopt, ready, false},
      {"a body that is no text", true, page, page, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const PagePost post{.main_frame = c.main_frame,
                        .frame_url = c.frame_url,
                        .view_url = c.view_url,
                        .body = c.body};
    EXPECT_EQ(receive_page_message(kChat, page, post).has_value(), c.admitted) << c.what;
  }
}

TEST(PageIntake, SamePageUrlComparesSerialisationsWithoutFragments) {
  EXPECT_TRUE(same_page_url("https://a.example:443/x/../p?q#f", "https://a.example/p?q"));
  EXPECT_FALSE(same_page_url("https://a.example/p?q", "https://a.example/p?Q"));
  EXPECT_FALSE(same_page_url("https://a.example/p", "http://a.example/p"));
  EXPECT_FALSE(same_page_url("not a url", "not a url"));  // nothing parses, nothing matches
  // The same text up to the first "#": one parse decides, the fragments do not count.
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"https://a.example/p?q", "https://a.example/p?q", true},
      {"https://a.example/p?q#x", "https://a.example/p?q#y", true},
      {"https://a.example/p?q#", "https://a.example/p?q", true},
      {"https://a.example/p#a#b", "https://a.example/p", true},
      {"not a url#x", "not a url", false},
      {"#x", "#y", false},
      {"", "", false},
      {"https://a.example/p?q", "https://a.example/p?q2", false},
      {"https://a.example/p?q", "https://a.example/p?#q", false},
  };
  // Twice over: the second round asks about texts already answered (kept, not parsed again).
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(same_page_url(c.a, c.b), c.same) << c.a << " | " << c.b;
      EXPECT_EQ(same_page_url(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
  }
}

TEST(PageIntake, TheEventCarriesTheMessageUnderItsKindsNumber) {
  auto message = parse_page_message(kOrb, R"({"type":"orb_resize","width":64,"height":32})");
  ASSERT_TRUE(message);
  const UiEvent event = page_message_event(*message, kOrb);
  EXPECT_EQ(ui_event_tag(event), 8);
  const auto& page = std::get<ui_events::PageMessage>(event);
  EXPECT_TRUE(page.from_orb);
  EXPECT_EQ(std::get<message::OrbResize>(page.message), (message::OrbResize{64, 32}));
}

}  // namespace
}  // namespace kesu::desktop_shell
