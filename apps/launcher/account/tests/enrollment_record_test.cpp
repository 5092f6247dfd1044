// The enrollment record: its constructors before and after sign-in, the session merge, the
// member tests and integer reading, and forgetting the local files.
#include "launcher/account/enrollment_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/scratch_dir.h"
#include "launcher/account/tests/scripted_backend.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;

using scripted::doc;
using scripted::text_of;

NativeOidcProfile test_profile() {
  return scripted::test_profile("https://api.example");
}

TEST(EnrollmentRecord, BaseRecordBeforeSignIn) {
  auto record = base_enrollment_record(test_profile());
  ASSERT_TRUE(record) << record.error();
  const std::string device_id = (*record)["device_id"].get<std::string>();
  ASSERT_EQ(device_id.size(), 8u + 43u);
  EXPECT_TRUE(device_id.starts_with("pending-"));
  EXPECT_EQ(device_id.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 8),
            std::string::npos);
  EXPECT_EQ(text_of(*record),
            R"({"auth_state":"login_required","development":false,"device_id":")" + device_id +
                R"(","email_login":true,"endpoint":"https://api.example/","profile_sha256":")" +
                std::string(64, 'c') +
                R"(","registration_pending":true,"tenant_id":"pending","user_expires_at":0,)"
                R"("user_id":"pending"})");
  EXPECT_NE(base_enrollment_record(test_profile()).value()["device_id"], device_id);
}

TEST(EnrollmentRecord, NewRecordAfterSignIn) {
  const Document answer =
      doc(R"({"context":"app","expires_at":1700003600,"family_expires_at":1702592000,)"
          R"("family_id":"fam-1","generation":1,"region":"mainland","role":"user","token":"app-1",)"
          R"("email_auth":{"subject":"ignored"}})");
  const Document login = doc(R"({"subject":"sub-1","sid":"s","refresh_token":"rt"})");
  auto record = new_enrollment_record(test_profile(), answer, login, "user-1", "tenant-1");
  ASSERT_TRUE(record);
  Document expected = base_enrollment_record(test_profile()).value();
  expected["device_id"] = (*record)["device_id"];
  expected["tenant_id"] = "tenant-1";
  expected["user_id"] = "user-1";
  expected["identity_subject"] = "sub-1";
  expected["email_auth"] = login;
  expected["user_token"] = "app-1";
  expected["user_expires_at"] = 1700003600;
  expected["family_id"] = "fam-1";
  expected["generation"] = 1;
  expected["family_expires_at"] = 1702592000;
  EXPECT_EQ(text_of(*record), text_of(expected));

  // A login record without a subject gives no identity_subject.
  auto without = new_enrollment_record(test_profile(), answer, doc(R"({"sid":"s"})"), "u", "t");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->contains("identity_subject"));
}

TEST(EnrollmentRecord, SessionMergeCopiesWhatTheAnswerHasAsItIs) {
  Document record =
      doc(R"({"user_token":"old","user_expires_at":5,"family_id":"f","generation":2,"x":1})");
  apply_user_session(
      record, doc(R"({"token":"new","generation":3.5,"family_expires_at":null,"role":"u"})"));
  EXPECT_EQ(text_of(record),
            R"({"family_expires_at":null,"family_id":"f","generation":3.5,"user_expires_at":5,)"
            R"("user_token":"new","x":1})");
}

TEST(EnrollmentRecord, MemberTests) {
  const struct {
    const char* record;
    bool real_user;
    bool pending;
  } cases[] = {
      {R"({"user_id":"user-1","registration_pending":true})", true, true},
      {R"({"user_id":"pending","registration_pending":false})", false, false},
      {R"({"user_id":" pending"})", true, false},
      {R"({"user_id":""})", false, false},
      {R"({"user_id":" \t\u3000"})", false, false},
      {R"({"user_id":7,"registration_pending":"true"})", false, false},
      {R"({"registration_pending":1})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_real_user_id(doc(c.record)), c.real_user) << c.record;
    EXPECT_EQ(registration_pending_flag(doc(c.record)), c.pending) << c.record;
  }
}

TEST(EnrollmentRecord, IntegerMembers) {
  const struct {
    const char* value;
    std::int64_t read;
  } cases[] = {
      {"7", 7},
      {"-3", -3},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"1.0", 0},
      {"1e3", 0},
      {R"("7")", 0},
      {"null", 0},
      {"true", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_i64_member(doc(std::string(R"({"n":)") + c.value + "}"), "n"), c.read)
        << c.value;
  }
  EXPECT_EQ(json_i64_member(doc("{}"), "n"), 0);
}

TEST(ForgetLocalState, DeletesTheThreeFilesAndNothingElse) {
  const testing::ScratchDir dir;
  const fs::path data = dir / "data";
  // A missing folder is made (0700) and nothing is there to delete.
  ASSERT_TRUE(forget_local_state(data));
  EXPECT_EQ(testing::mode_of(data), 0700u);

  testing::ScratchDir only;
  only.write("shell.json", "{}");
  ASSERT_TRUE(forget_local_state(only.root()));
  EXPECT_TRUE(testing::names_in(only.root()).empty());

  only.write("enrollment.enc", "x");
  only.write("device.json", "{}");
  only.write("shell.json", "{}");
  only.write("client-lifetime-events.jsonl", "{}\n");
  ASSERT_TRUE(forget_local_state(only.root()));
  EXPECT_EQ(testing::names_in(only.root()),
            std::vector<std::string>{"client-lifetime-events.jsonl"});
}

TEST(ForgetLocalState, ALinkStopsItBeforeAnythingIsDeleted) {
  const testing::ScratchDir dir;
  dir.write("enrollment.enc", "x");
  dir.write("shell.json", "{}");
  dir.write("elsewhere.json", "{}");
  ASSERT_EQ(::symlink((dir / "elsewhere.json").c_str(), (dir / "device.json").c_str()), 0);
  auto forgotten = forget_local_state(dir.root());
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), "symlink_refused:" + (dir / "device.json").string());
  EXPECT_EQ(
      testing::names_in(dir.root()),
      (std::vector<std::string>{"device.json", "elsewhere.json", "enrollment.enc", "shell.json"}));

  // A folder in place of a file cannot be deleted as one.
  const testing::ScratchDir other;
  fs::create_directory(other / "shell.json");
  other.write("device.json", "{}");
  forgotten = forget_local_state(other.root());
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), "forget_remove_failed:Is a directory (os error 21)");
  EXPECT_EQ(testing::names_in(other.root()), std::vector<std::string>{"shell.json"});
}

}  // namespace
}  // namespace kesu::launcher
