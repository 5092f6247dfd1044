#include "desktop-shell/records/update_notice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop-shell/records/tests/shown.h"
#include "desktop-shell/records/tests/temp_folder.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

RemoteUpdateNotice valid() {
  return {std::string(kUpdateNoticeSchema),
          "ready",
          "update_ready",
          "1.2.3",
          "新版本已就绪",
          "2024-05-01T08:00:00Z"};
}

TEST(UpdateNotice, DecodesStrictly) {
  const std::string keys =
      "one of `schema`, `status`, `reason`, `version`, `update_text`, `checked_utc`";
  const Case cases[] = {
      {"remote-update-notice", "{}", "refused: missing field `schema` at line 1 column 2"},
      {"remote-update-notice", R"({"schema":"s","status":"busy","checked_utc":"c"})",
       R"({"schema":"s","status":"busy","reason":null,"version":null,"update_text":null,"checked_utc":"c"})"},
      {"remote-update-notice", R"({"schema":"s","checked_utc":"c"})",
       "refused: missing field `status` at line 1 column 32"},
      {"remote-update-notice",
       R"({"schema":"s","status":"busy","checked_utc":"c","channel":"beta"})",
       "refused: unknown field `channel`, expected " + keys + " at line 1 column 57"},
      {"remote-update-notice", R"({"schema":null})",
       "refused: invalid type: null, expected a string at line 1 column 14"},
      {"remote-update-notice", R"(["s","busy",null,null,null,"c"])",
       R"({"schema":"s","status":"busy","reason":null,"version":null,"update_text":null,"checked_utc":"c"})"},
      {"remote-update-notice", R"(["s","busy",null])",
       "refused: invalid length 3, expected struct RemoteUpdateNotice with 6 elements at line 1 "
       "column 17"},
      {"remote-update-notice", R"(["s","busy",null,null])",
       "refused: invalid length 5, expected struct RemoteUpdateNotice with 6 elements at line 1 "
       "column 22"},
      {"remote-update-notice", R"(["s","busy",null,null,null,"c",1])",
       "refused: trailing characters at line 1 column 32"},
  };
  testing::expect_shown(cases);
}

TEST(UpdateNotice, AcceptsOnlyTheLaunchersValues) {
  struct Row {
    void (*change)(RemoteUpdateNotice&);
    bool ok;
  };
  const Row rows[] = {
      {[](RemoteUpdateNotice&) {}, true},
      {[](RemoteUpdateNotice& n) { n.status = "installing"; }, true},
      {[](RemoteUpdateNotice& n) { n.reason = n.version = n.update_text = std::nullopt; }, true},
      {[](RemoteUpdateNotice& n) { n.schema = "vaxo.client-update-notice.v2"; }, false},
      {[](RemoteUpdateNotice& n) { n.status = "Ready"; }, false},
      {[](RemoteUpdateNotice& n) { n.status = "paused"; }, false},
      {[](RemoteUpdateNotice& n) { n.checked_utc = ""; }, false},
      {[](RemoteUpdateNotice& n) { n.checked_utc = std::string(64, 'x'); }, true},
      {[](RemoteUpdateNotice& n) { n.checked_utc = std::string(65, 'x'); }, false},
      {[](RemoteUpdateNotice& n) { n.reason = "update_"; }, true},
      {[](RemoteUpdateNotice& n) { n.reason = "update"; }, false},
      {[](RemoteUpdateNotice& n) { n.reason = "update_Failed"; }, false},
      {[](RemoteUpdateNotice& n) { n.reason = "update_net-down"; }, false},
      {[](RemoteUpdateNotice& n) { n.reason = "update_" + std::string(121, 'a'); }, true},
      {[](RemoteUpdateNotice& n) { n.reason = "update_" + std::string(122, 'a'); }, false},
      {[](RemoteUpdateNotice& n) { n.version = ""; }, true},
      {[](RemoteUpdateNotice& n) { n.version = "1.2.3-beta+Build_7"; }, true},
      {[](RemoteUpdateNotice& n) { n.version = "1.2 3"; }, false},
      {[](RemoteUpdateNotice& n) { n.version = std::string(64, '1'); }, true},
      {[](RemoteUpdateNotice& n) { n.version = std::string(65, '1'); }, false},
      {[](RemoteUpdateNotice& n) { n.update_text = ""; }, false},
      {[](RemoteUpdateNotice& n) { n.update_text = "line\nbreak"; }, false},
      {[](RemoteUpdateNotice& n) { n.update_text = "tab\there"; }, false},
      {[](RemoteUpdateNotice& n) { n.update_text = "del\x7f"; }, false},
      {[](RemoteUpdateNotice& n) { n.update_text = "c1\xc2\x85"; }, false},
      {[](RemoteUpdateNotice& n) { n.update_text = "nbsp\xc2\xa0 ok, see https://x//y"; }, true},
      // 341 three-byte characters and one byte: 1,024 bytes; one more byte is too many.
      {[](RemoteUpdateNotice& n) {
         n.update_text = "a";
         for (int i = 0; i < 341; ++i) *n.update_text += "新";
       },
       true},
      {[](RemoteUpdateNotice& n) {
         n.update_text = "ab";
         for (int i = 0; i < 341; ++i) *n.update_text += "新";
       },
       false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    RemoteUpdateNotice n = valid();
    rows[i].change(n);
    EXPECT_EQ(validate_update_notice(n), rows[i].ok) << "row " << i;
  }
}

using UpdateNoticeFolder = testing::TempFolder;

TEST_F(UpdateNoticeFolder, ReadsOnlyASmallRegularFileOfItsOwn) {
  EXPECT_FALSE(read_update_notice(dir_));
  const std::string text = json::write(valid()).value();
  put(kUpdateNoticeFile, text, 4096);
  auto notice = read_update_notice(dir_);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, valid());

  put(kUpdateNoticeFile, text, 4097);
  EXPECT_FALSE(read_update_notice(dir_));

  put("elsewhere.json", text);
  std::filesystem::remove(dir_ / kUpdateNoticeFile);
  std::filesystem::create_symlink(dir_ / "elsewhere.json", dir_ / kUpdateNoticeFile);
  EXPECT_FALSE(read_update_notice(dir_));

  std::filesystem::remove(dir_ / kUpdateNoticeFile);
  ASSERT_EQ(::mkfifo((dir_ / kUpdateNoticeFile).c_str(), 0600), 0);
  EXPECT_FALSE(read_update_notice(dir_));  // and does not block

  std::filesystem::remove(dir_ / kUpdateNoticeFile);
  RemoteUpdateNotice newer = valid();
  newer.status = "Ready";
  put(kUpdateNoticeFile, json::write(newer).value());
  EXPECT_FALSE(read_update_notice(dir_));
}

}  // namespace
}  // namespace kesu::desktop_shell
