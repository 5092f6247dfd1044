// The device-link records the shell reads and writes, through the modes devlink decode shows
// them with: a shortcut from a page message, the hotkey settings and status, the remote-control
// status with its peers and the pair ticket.
#include <gtest/gtest.h>

#include "desktop-shell/records/tests/shown.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;

constexpr std::string_view kShortcutKeys =
    "expected one of `enabled`, `ctrl`, `alt`, `shift`, `win`, `key`";

TEST(LinkRecords, ShortcutFormsFromAPageMessage) {
  const std::string p =
      R"({"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":true,"key":"P"})";
  const Case cases[] = {
      {"shortcut",
       R"({"key":"P","win":true,"shift":false,"alt":false,"ctrl":false,"enabled":true})", p},
      {"shortcut", R"([true,false,false,false,true,"P"])", p},
      {"shortcut", R"([true, true, false, false, false, "Space"])",
       R"({"enabled":true,"ctrl":true,"alt":false,"shift":false,"win":false,"key":"Space"})"},
      // Key names and chords are the settings' validation's to judge.
      {"shortcut", R"([false,false,false,false,false,""])",
       R"({"enabled":false,"ctrl":false,"alt":false,"shift":false,"win":false,"key":""})"},
      {"shortcut", R"({"enabled":true,"ctrl":false,"alt":false,"shift":false,"key":"P"})",
       "refused: missing field `win`"},
      {"shortcut", "{}", "refused: missing field `enabled`"},
      {"shortcut", R"({"ctrl":false,"alt":false,"shift":false,"win":false})",
       "refused: missing field `enabled`"},
      {"shortcut", R"({"enabled":1,"ctrl":false,"alt":false,"shift":false,"win":true,"key":"P"})",
       "refused: invalid type: integer `1`, expected a boolean"},
      {"shortcut",
       R"({"enabled":null,"ctrl":false,"alt":false,"shift":false,"win":true,"key":"P"})",
       "refused: invalid type: null, expected a boolean"},
      {"shortcut", R"({"enabled":true,"ctrl":"no","alt":false,"shift":false,"win":true,"key":"P"})",
       "refused: invalid type: string \"no\", expected a boolean"},
      {"shortcut", R"({"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":true,"key":80})",
       "refused: invalid type: integer `80`, expected a string"},
      {"shortcut", R"({"enabled":true,"cmd":true})",
       "refused: unknown field `cmd`, " + std::string(kShortcutKeys)},
      {"shortcut", R"({"ctrl":true,"ctrl":true})", "refused: duplicate field `ctrl`"},
      {"shortcut", "[true]", "refused: invalid length 1, expected struct Shortcut with 6 elements"},
      {"shortcut", R"([true,false,false,false,true,"P",false])",
       "refused: invalid length 7, expected 6 elements in sequence"},
      {"shortcut", R"("P")", "refused: invalid type: string \"P\", expected struct Shortcut"},
      {"shortcut", "null", "refused: invalid type: null, expected struct Shortcut"},
      // The page's form: keys sorted.
      {"shortcut", R"([true,true,false,true,false,"F9"])",
       R"({"alt":false,"ctrl":true,"enabled":true,"key":"F9","shift":true,"win":false})",
       Output::written},
  };
  testing::expect_shown(cases);
}

TEST(LinkRecords, HotkeySettingsAndStatus) {
  const Case cases[] = {
      {"hotkeys",
       R"([3,[true,false,false,false,false,"F8"],[true,true,true,false,false,"Escape"]])",
       R"({"revision":3,"pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,)"
       R"("win":false,"key":"F8"},"stop":{"enabled":true,"ctrl":true,"alt":true,"shift":false,)"
       R"("win":false,"key":"Escape"},"orb_background":{"enabled":true,"ctrl":true,"alt":true,)"
       R"("shift":false,"win":false,"key":"B"}})"},
      {"hotkeys",
       R"([3,[true,false,false,false,false,"F8"],[true,true,true,false,false,"Escape"],)"
       R"([false,false,false,false,true,"K"]])",
       "{\n  \"revision\": 3,\n"
       "  \"pause\": {\n    \"enabled\": true,\n    \"ctrl\": false,\n    \"alt\": false,\n"
       "    \"shift\": false,\n    \"win\": false,\n    \"key\": \"F8\"\n  },\n"
       "  \"stop\": {\n    \"enabled\": true,\n    \"ctrl\": true,\n    \"alt\": true,\n"
       "    \"shift\": false,\n    \"win\": false,\n    \"key\": \"Escape\"\n  },\n"
       "  \"orb_background\": {\n    \"enabled\": false,\n    \"ctrl\": false,\n"
       "    \"alt\": false,\n    \"shift\": false,\n    \"win\": true,\n    \"key\": \"K\"\n  }\n}",
       Output::written},
      {"hotkey-status", R"({"revision":3,"pause":{"disabled":null},"stop":"registered"})",
       R"({"revision":3,"pause":"disabled","stop":"registered","orb_background":null})"},
      {"hotkey-status", R"([4,"unavailable","registered","disabled"])",
       R"({"revision":4,"pause":"unavailable","stop":"registered","orb_background":"disabled"})"},
      {"hotkey-status", R"([4,"unavailable"])",
       "refused: invalid length 2, expected struct HotkeyStatus with 4 elements at line 1 column "
       "17"},
      {"hotkey-status", R"({"revision":1,"pause":"registered","stop":"registered","x":1})",
       "refused: unknown field `x`, expected one of `revision`, `pause`, `stop`, "
       "`orb_background` at line 1 column 58"},
      {"hotkey-status", R"({"revision":1,"pause":"lost","stop":"registered"})",
       "refused: unknown variant `lost`, expected one of `registered`, `disabled`, "
       "`unavailable` at line 1 column 28"},
  };
  testing::expect_shown(cases);
}

TEST(LinkRecords, RemoteControlStatusAndPairTicket) {
  const std::string tail = R"("relay_state":"idle","revocation_epoch":4,"updated_at_ms":7)";
  const std::string bare = R"({"plugin_installed":true,"enabled":false,)" + tail + "}";
  const std::string eight =
      R"({"plugin_installed":true,"enabled":false,)" + tail + R"(,"paired":[]})";
  const Case cases[] = {
      {"remote-control-status", bare,
       R"({"plugin_installed":true,"enabled":false,"connected_peers":[],"pending_sas":null,)" +
           tail + "}"},
      {"remote-control-status", eight,
       "refused: unknown field `paired`, expected one of `plugin_installed`, `enabled`, "
       "`connected_peers`, `pending_sas`, `relay_state`, `revocation_epoch`, `updated_at_ms` at "
       "line 1 column 109"},
      {"remote-control-status", R"([true,false,[],null,"idle",4])",
       "refused: invalid length 6, expected struct RemoteControlStatus with 7 elements at line 1 "
       "column 29"},
      {"active-remote-peer", R"(["s","p","Phone","task_dispatcher",1,2])",
       R"({"session_id":"s","peer_id":"p","peer_label":"Phone","tier":"task_dispatcher",)"
       R"("connected_at_ms":1,"last_activity_ms":2})"},
      {"active-remote-peer", R"(["s","p","Phone","owner",1,2])",
       "refused: unknown variant `owner`, expected `task_dispatcher` or `read_only_supervisor` "
       "at line 1 column 24"},
      {"pending-sas-request",
       R"({"session_id":"s","peer_id":"p","peer_label":"T","sas_code":)"
       R"("123-456","expires_at_ms":9})",
       R"({"session_id":"s","peer_id":"p","peer_label":"T","sas_code":"123-456",)"
       R"("expires_at_ms":9})"},
      // The pairing fragment holds the pre-shared key: never shown, not even in a message.
      {"remote-pair-ticket", R"(["s","v=1&k=secret","desk-one",3,2,1])",
       R"({"session_id":"s","pair_url_fragment":"<redacted>","device_slug":"desk-one",)"
       R"("expires_at_ms":3,"created_at_ms":2,"revocation_epoch":1})"},
      {"remote-pair-ticket", R"(["s",{"k":"secret"},"desk-one",3,2,1])",
       "refused: invalid type: map, expected a string at line 1 column 5"},
  };
  testing::expect_shown(cases);
}

}  // namespace
}  // namespace kesu::desktop_shell
