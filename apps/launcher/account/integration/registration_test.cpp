// The device registration against the Node control-plane peer: what the request carries (label,
// the fingerprint of the stand-in's registry output, the replaced device) and every kind of
// grant the answer can hold, with the record changed only by a good one.
#include "base/testing/tree.h"
#include <gtest/gtest.h>

#include <ctime>

#include "launcher/account/device_registration.h"
#include "launcher/anchors.h"
#include "launcher/control/integration/control_plane_peer.h"
#include "platform/sim/sim.h"

namespace kesu::launcher {
namespace {

using testing::ControlPlanePeer;
using testing::json;

std::string outcome(const FlowError& e) {
  return e.code + " (" + std::string(kind_name(e.kind)) + ", " + e.stage +
         (e.network ? ", network)" : ")");
}

constexpr const char* kDisplay = R"("displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}])";

// The stand-in answers the machine identity: the given registry output, or a failing tool.
void use_registry_output(const std::optional<std::string>& output) {
  json scenario = json::parse(std::string("{") + kDisplay + "}");
  if (output) scenario["ioreg_output"] = *output;
  auto parsed = platform::sim::read_scenario(scenario.dump());
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(platform::sim::use(*parsed));
}

class Registration : public ::testing::Test {
 protected:
  Registration()
      : profile_(load_native_profile(::kesu::testing::tree_variable("KESU_LOGIN_PROFILE")).value()),
        now_(static_cast<std::int64_t>(std::time(nullptr))) {
    profile_.endpoint = base::url::Url::parse(peer_.origin() + "/").value();
  }

  static Document record(const json& patch = json::object()) {
    json r = {{"registration_pending", true}, {"user_id", "user-1"},
              {"tenant_id", "tenant-1"},      {"user_token", "app-1"},
              {"device_id", "pending-x"},     {"device_rotation_pending", true},
              {"device_rotation_nonce", "n"}, {"auth_state", "active"}};
    r.merge_patch(patch);
    return parse_document(r.dump()).value();
  }

  void answer(const json& body, int status = 200) {
    peer_.set_scenario(
        {{"routes",
          {{"POST /v1/control/devices",
            {{"status", status}, {"body", body.is_string() ? body : json(body.dump())}}}}}});
  }

  json sent(std::size_t i) const {
    return json::parse(peer_.requests().at(i)["body"].get<std::string>());
  }

  testing::PeerEnvironment environment_;
  peers::TempDir dir_;
  ControlPlanePeer peer_{dir_};
  NativeOidcProfile profile_;
  std::int64_t now_;
};

TEST_F(Registration, AGoodGrantFillsTheRecord) {
  use_registry_output("    \"IOPlatformUUID\" = \"0A1B2C3D-0000-1111-2222-333344445555\"\n");
  answer({{"device_id", "tenant/dev:1"},
          {"token", {{"role", "device"}, {"token", "dev-token"}, {"expires_at", now_ + 3600}}},
          {"other", 1}});
  Document r = record({{"replaced_device_id", "old-device"}});
  ASSERT_TRUE(register_device(profile_, r, "Mac"));
  EXPECT_EQ(std::string(write_document(r)->view()), json({{"auth_state", "active"},
                                                          {"device_expires_at", now_ + 3600},
                                                          {"device_id", "tenant/dev:1"},
                                                          {"device_token", "dev-token"},
                                                          {"tenant_id", "tenant-1"},
                                                          {"user_id", "user-1"},
                                                          {"user_token", "app-1"}})
                                                        .dump());
  const auto request = peer_.requests().at(0);
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["headers"]["authorization"], "Bearer <redacted>");
  EXPECT_EQ(
      sent(0),
      json({{"label", "Mac"},
            {"machine_fingerprint", machine_fingerprint_of(anchors::machine_fingerprint_prefix(),
                                                           "0a1b2c3d-0000-1111-2222-333344445555")
                                        .value()},
            {"replaces", "old-device"}}));
}

TEST_F(Registration, TheRequestGoesWithoutWhatIsMissing) {
  answer({{"device_id", "d"},
          {"token", {{"role", "device"}, {"token", "t"}, {"expires_at", now_ + 60}}}});
  const struct {
    std::optional<std::string> registry;
    json patch;
    json body;
  } cases[] = {
      {std::nullopt, json::object(), {{"label", "Mac"}}},
      {"IOPlatformUUID = \"\"\n", {{"replaced_device_id", ""}}, {{"label", "Mac"}}},
      {"\"IOPlatformUUID\" : \"x\"\n", {{"replaced_device_id", 5}}, {{"label", "Mac"}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    use_registry_output(cases[i].registry);
    Document r = record(cases[i].patch);
    ASSERT_TRUE(register_device(profile_, r, "Mac")) << i;
    EXPECT_EQ(sent(i), cases[i].body) << i;
    EXPECT_FALSE(r.contains("replaced_device_id"));
  }
}

TEST_F(Registration, BadGrantsLeaveTheRecordUnchanged) {
  use_registry_output(std::nullopt);
  auto grant = [&](const json& token_patch, const json& answer_patch = json::object()) {
    json a = {{"device_id", "dev-1"},
              {"token", {{"role", "device"}, {"token", "t"}, {"expires_at", now_ + 60}}}};
    a["token"].merge_patch(token_patch);
    a.merge_patch(answer_patch);
    return a;
  };
  const struct {
    const char* what;
    json answer;
    std::string code;
  } cases[] = {
      {"no grant", {{"device_id", "dev-1"}}, "missing_device_grant"},
      {"grant not an object", {{"device_id", "dev-1"}, {"token", "t"}}, "missing_device_grant"},
      {"no device id", grant(json::object(), {{"device_id", nullptr}}), "invalid_device_grant"},
      {"blank device id", grant(json::object(), {{"device_id", " \t"}}), "invalid_device_grant"},
      {"device id a number", grant(json::object(), {{"device_id", 7}}), "invalid_device_grant"},
      {"a blank inside", grant(json::object(), {{"device_id", "a b"}}), "invalid_device_grant"},
      {"only dots", grant(json::object(), {{"device_id", ".."}}), "invalid_device_grant"},
      {"129 characters", grant(json::object(), {{"device_id", std::string(129, 'd')}}),
       "invalid_device_grant"},
      {"role user", grant({{"role", "user"}}), "invalid_device_grant"},
      {"no role", grant({{"role", nullptr}}), "invalid_device_grant"},
      {"expires now", grant({{"expires_at", now_}}), "invalid_device_grant"},
      {"expired", grant({{"expires_at", now_ - 1}}), "invalid_device_grant"},
      {"fractional expiry", grant({{"expires_at", static_cast<double>(now_ + 60) + 0.5}}),
       "invalid_device_grant"},
      {"expiry a text", grant({{"expires_at", std::to_string(now_ + 60)}}), "invalid_device_grant"},
      {"negative expiry", grant({{"expires_at", -1}}), "invalid_device_grant"},
      {"no credential", grant({{"token", nullptr}}), "missing_device_token"},
      {"credential a number", grant({{"token", 5}}), "missing_device_token"},
      {"bad id before a missing credential", grant({{"token", nullptr}}, {{"device_id", ".."}}),
       "invalid_device_grant"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    Document r = record();
    const Document before = r;
    auto registered = register_device(profile_, r, "Mac");
    ASSERT_FALSE(registered) << c.what;
    EXPECT_EQ(outcome(registered.error()), c.code + " (failed, registration)") << c.what;
    EXPECT_EQ(r, before) << c.what;
  }

  // A refused call keeps its code and kind, with the registration's stage.
  answer(R"({"error":"invalid_token"})", 401);
  Document r = record();
  auto refused = register_device(profile_, r, "Mac");
  ASSERT_FALSE(refused);
  EXPECT_EQ(outcome(refused.error()), "401 (unauthorized, registration)");
  EXPECT_EQ(r, record());
}

}  // namespace
}  // namespace kesu::launcher
