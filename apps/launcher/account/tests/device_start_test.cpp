// Device start and the device's credential: the 3-day rotation window and the states that start
// without a rotation, a rotation whose request never left (markers written, then removed), the
// checks made before a start, the agent started with the token on disk and "device.json"; the
// revocation paths; the children's configuration files; the device label; the login flow's
// refusals made before any browser opens.
#include "launcher/account/device_start.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/testing/scratch_dir.h"
#include "launcher/account/child_configs.h"
#include "launcher/account/login_flow.h"
#include "launcher/account/tests/scripted_backend.h"
#include "launcher/supervisor/agent_lines.h"
#include "platform/sim/memory_keychain.h"

namespace kesu::launcher {
namespace {

using scripted::doc;
using scripted::kNow;
using scripted::make;
using scripted::ScriptedBackend;
using scripted::text_of;

constexpr std::int64_t kWindow = 259200;

// A profile whose control plane refuses every connection: nothing can reach it.
NativeOidcProfile unreachable_profile() {
  return scripted::test_profile("https://127.0.0.1:1/");
}

// A registered, signed-in record whose credential expires `left` seconds from kNow.
Document registered(std::int64_t left) {
  Document state = doc(R"({"auth_state":"active","device_id":"dev-1","device_token":"dt-1",
      "email_auth":{"access_expires_at":2000000},"endpoint":"https://api.example/",
      "generation":4,"family_id":"fam","tenant_id":"t1","user_id":"u1","user_token":"app-4",
      "user_expires_at":1003600})");
  state["device_expires_at"] = kNow + left;
  return state;
}

TEST(DeviceCredential, StartsWithoutRotation) {
  struct Case {
    const char* name;
    std::optional<Document> state;
    bool may_start;
  };
  Document no_expiry = registered(0);
  no_expiry.erase("device_expires_at");
  Document in_flight = registered(kWindow);
  in_flight["device_rotation_pending"] = true;
  Document signed_out = registered(kWindow);
  signed_out["auth_state"] = "login_required";
  Document session_ending = registered(kWindow);
  session_ending["user_expires_at"] = kNow + 60;
  session_ending.erase("email_auth");
  Document text_expiry = registered(0);
  text_expiry["device_expires_at"] = "2000000";
  const Case cases[] = {
      {"no record", std::nullopt, true},
      {"no expiry", no_expiry, true},
      {"one second past the window", registered(kWindow + 1), true},
      {"expired", registered(0), false},
      {"expiry not an integer", text_expiry, false},
      {"a rotation already in flight", in_flight, false},
      {"due, but sign-in required", signed_out, true},
      {"due, but no login record", session_ending, true},
  };
  for (const Case& c : cases) {
    auto f = make(c.state);
    EXPECT_EQ(ensure_device_credential(*f.coordinator, unreachable_profile()), c.may_start)
        << c.name;
    EXPECT_TRUE(f.backend->persisted.empty()) << c.name;
  }
}

// Exactly three days left: a rotation is started, marked on disk first; its request never
// leaves, so the marker goes again and the still valid credential is used.
TEST(DeviceCredential, RotationThatWasNotSentLeavesNoMarker) {
  auto f = make(registered(kWindow));
  EXPECT_TRUE(ensure_device_credential(*f.coordinator, unreachable_profile()));
  ASSERT_EQ(f.backend->persisted.size(), 2u);
  const Document& marked = f.backend->persisted[0];
  EXPECT_EQ(marked["device_rotation_pending"], true);
  EXPECT_EQ(marked["device_rotation_nonce"].get<std::string>().size(), 43u);
  EXPECT_EQ(f.backend->persisted[1], registered(kWindow));
  EXPECT_EQ(f.coordinator->snapshot_state(), registered(kWindow));
}

TEST(DeviceCredential, RotationRequestNeedsItsMembers) {
  for (const char* member : {"device_id", "user_token", "device_token"}) {
    Document state = registered(kWindow);
    state.erase(member);
    auto sent = rotate_device_credential(unreachable_profile(), state);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), std::string("missing_") + member);
  }
}

TEST(DeviceRevocation, HookChecksBeforeSending) {
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
    std::string_view code;
  };
  const Case cases[] = {
      {"pending", [](Document& s) { s["registration_pending"] = true; }, "already_pending"},
      {"no device id", [](Document& s) { s.erase("device_id"); }, "missing_device_id"},
      {"no app session", [](Document& s) { s.erase("user_token"); }, "missing_user_token"},
  };
  for (const Case& c : cases) {
    Document state = registered(kWindow * 10);
    c.change(state);
    const Document before = state;
    auto revoked = revoke_device_hook(unreachable_profile(), state);
    ASSERT_FALSE(revoked) << c.name;
    EXPECT_EQ(revoked.error(), (SessionError{std::string(c.code), "device"})) << c.name;
    EXPECT_EQ(state, before) << c.name;
  }
  // A request that fails keeps its code and kind under the stage "device".
  Document state = registered(kWindow * 10);
  auto revoked = revoke_device_hook(unreachable_profile(), state);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().code.starts_with("http_not_sent:")) << revoked.error().code;
  EXPECT_EQ(revoked.error().stage, "device");
}

TEST(DeviceRevocation, CurrentDevice) {
  int calls = 0;
  const DeviceHook hook = [&](EnrollmentState& state) -> std::expected<void, SessionError> {
    ++calls;
    state["device_id"] = "pending-new";
    state["registration_pending"] = true;
    return {};
  };
  {  // Not registered: the session step's answer, nothing revoked.
    Document pending = registered(kWindow * 10);
    pending["registration_pending"] = true;
    auto f = make(pending);
    auto reply = revoke_current_device(*f.coordinator, hook);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["device_authorization_required"], true);
    EXPECT_EQ(calls, 0);
  }
  {  // Registered and signed in: revoked, stored, answered.
    auto f = make(registered(kWindow * 10));
    auto reply = revoke_current_device(*f.coordinator, hook);
    ASSERT_TRUE(reply);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(
        text_of(*reply),
        R"({"account_saved":true,"device_authorization_required":true,"expires_at":1003600,"generation":4,"status":"ready","token":"app-4"})");
    ASSERT_EQ(f.backend->persisted.size(), 1u);
    EXPECT_EQ(f.backend->persisted[0]["device_id"], "pending-new");
    EXPECT_EQ(f.coordinator->snapshot_state(), f.backend->persisted[0]);
  }
  {  // The hook's error ends it with nothing stored.
    auto f = make(registered(kWindow * 10));
    auto reply = revoke_current_device(*f.coordinator, [](EnrollmentState&) {
      return std::expected<void, SessionError>(std::unexpected(SessionError{"http_500", "device"}));
    });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "http_500");
    EXPECT_TRUE(f.backend->persisted.empty());
  }
  {  // Signed out: refused before any request.
    Document signed_out = registered(kWindow * 10);
    signed_out["auth_state"] = "login_required";
    auto f = make(signed_out);
    auto reply = revoke_current_device(*f.coordinator, hook);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              (SessionError{"session_not_ready", "device", SessionError::Kind::unauthorized}));
  }
  {  // Storing fails: the record stays.
    auto f = make(registered(kWindow * 10));
    f.backend->fail_persist = true;
    auto reply = revoke_current_device(*f.coordinator, hook);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, "persistence");
    EXPECT_EQ(f.coordinator->snapshot_state(), registered(kWindow * 10));
  }
}

class DeviceStart : public ::testing::Test {
 protected:
  DeviceStart()
      : codec_(std::make_shared<platform::keychain::MemoryKeychain>(), cache_),
        agent_(dir_.write("agent.sh",
                          "#!/bin/sh\n"
                          "echo \"args $*\" >&2\n"
                          "echo \"token $KESU_DEVICE_TOKEN\" >&2\n")) {
    std::filesystem::permissions(agent_, std::filesystem::perms::owner_all);
  }

  void store(const Document& state) {
    ASSERT_TRUE(write_private_json_object(
        dir_ / "enrollment.enc", state.get_ref<const DocumentObject&>(), codec_.encode_step()));
  }

  DeviceStartContext context() const {
    return DeviceStartContext{dir_.root(), agent_, std::nullopt, codec_, nullptr};
  }

  kesu::testing::ScratchDir dir_;
  EnrollmentKeyCache cache_;
  EnrollmentCodec codec_;
  std::filesystem::path agent_;
};

TEST_F(DeviceStart, RefusedBeforeAnyFileIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {"pending", [](Document& s) { s["registration_pending"] = true; },
       "device_authorization_required"},
      {"no endpoint", [](Document& s) { s.erase("endpoint"); }, "missing_endpoint"},
      {"plain http", [](Document& s) { s["endpoint"] = "http://127.0.0.1:9/"; },
       "endpoint_requires_https"},
      {"no tenant", [](Document& s) { s["tenant_id"] = 7; }, "missing_tenant_id"},
      {"no device", [](Document& s) { s.erase("device_id"); }, "missing_device_id"},
      {"no token", [](Document& s) { s.erase("device_token"); }, "missing_device_token"},
  };
  for (const Case& c : cases) {
    Document state = registered(kWindow * 10);
    c.change(state);
    store(state);
    auto started = start_device_flow(context(), "user");
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "device.json")) << c.name;
  }
  std::filesystem::remove(dir_ / "enrollment.enc");
  auto started = start_device_flow(context(), "user");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("enrollment_stat_failed:")) << started.error();
}

TEST_F(DeviceStart, WritesTheConfigurationAndStartsTheAgentWithItsToken) {
  Document state = registered(kWindow * 10);
  state["development"] = true;
  state["endpoint"] = "http://127.0.0.1:8080/";
  store(state);
  auto started = start_device_flow(context(), "automatic");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->device_id, "dev-1");
  AgentLineReader lines(started->agent.errors.get(), kAgentLineLimit);
  EXPECT_EQ(lines.next(), "args --config " + (dir_ / "device.json").native() +
                              " --allow-loopback-development --start automatic");
  EXPECT_EQ(lines.next(), "token dt-1");
  int status = 0;
  ASSERT_EQ(::waitpid(started->agent.pid, &status, 0), started->agent.pid);
  EXPECT_EQ(kesu::testing::read_bytes(dir_ / "device.json"),
            R"({"device_id":"dev-1","endpoint":"http://127.0.0.1:8080","tenant_id":"t1"})");

  auto refused = start_device_flow(context(), "manual");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid_device_start_kind");
}

TEST(ChildConfigs, BothFiles) {
  struct Case {
    const char* name;
    std::string_view state;
    std::string_view endpoint;
    bool with_profile;
    std::string_view device;
    std::string_view shell;
  };
  const Case cases[] = {
      {"origin with port and final slash",
       R"({"device_id":"d1","tenant_id":"t1","email_login":false,"device_token":"secret"})",
       "https://API.Example.com:8443/", true,
       R"({"device_id":"d1","endpoint":"https://api.example.com:8443","tenant_id":"t1"})",
       R"({"device_id":"d1","endpoint":"https://api.example.com:8443","first_enrollment":false,"identity_account_base":null,"identity_issuer":null})"},
      {"before the first sign-in, with the profile's identity",
       R"({"device_id":"pending-abc","tenant_id":"pending","email_login":true,"registration_pending":true,"user_token":"secret"})",
       "https://api.example/", true,
       R"({"device_id":"pending-abc","endpoint":"https://api.example","tenant_id":"pending"})",
       R"({"device_id":"pending-abc","endpoint":"https://api.example","first_enrollment":true,"identity_account_base":"https://id.example/account","identity_issuer":"https://id.example/oidc"})"},
      {"no profile, ids missing", R"({"email_login":true,"tenant_id":3})", "https://api.example/",
       false, R"({"device_id":"","endpoint":"https://api.example","tenant_id":""})",
       R"({"device_id":"","endpoint":"https://api.example","first_enrollment":false,"identity_account_base":null,"identity_issuer":null})"},
  };
  const NativeOidcProfile profile = unreachable_profile();
  for (const Case& c : cases) {
    const kesu::testing::ScratchDir dir;
    const auto endpoint = base::url::Url::parse(c.endpoint).value();
    ASSERT_TRUE(write_child_configs(dir.root(), doc(c.state), endpoint,
                                    c.with_profile ? &profile : nullptr))
        << c.name;
    EXPECT_EQ(kesu::testing::read_bytes(dir / "device.json"), c.device) << c.name;
    EXPECT_EQ(kesu::testing::read_bytes(dir / "shell.json"), c.shell) << c.name;
  }
}

TEST(DeviceLabel, FromTheHostName) {
  EXPECT_EQ(device_label_of("  studio.local \n"), "studio.local");
  EXPECT_EQ(device_label_of(std::string_view("box\0junk", 8)), "box");
  EXPECT_EQ(device_label_of("    "), "Mac");
  EXPECT_EQ(device_label_of(""), "Mac");
  EXPECT_EQ(device_label_of("caf\xe9"), "Mac");
  EXPECT_EQ(device_label_of(std::nullopt), "Mac");
  EXPECT_FALSE(device_label().empty());
}

// Refusals that come before the browser opens (the profile's issuer is never contacted).
TEST(LoginFlow, RefusedBeforeTheBrowser) {
  const NativeOidcProfile profile = unreachable_profile();
  Document pending = doc(R"({"registration_pending":true,"user_id":"pending"})");
  pending["profile_sha256"] = profile.profile_sha256;
  pending["endpoint"] = profile.endpoint.href();
  Document other_profile = pending;
  other_profile["profile_sha256"] = std::string(64, 'd');
  Document other_endpoint = pending;
  other_endpoint["endpoint"] = "https://elsewhere.example/";
  struct Case {
    const char* name;
    std::optional<Document> old;
    std::string_view operation;
    SessionError error;
  };
  const Case cases[] = {
      {"unknown mode", pending, "switch", {"invalid_mode", "login"}},
      {"enroll when registered",
       registered(kWindow),
       "enroll",
       {"enroll_already_registered", "login"}},
      {"enroll without a record", std::nullopt, "enroll", {"enroll_already_registered", "login"}},
      {"another profile", other_profile, "login", {"profile_mismatch", "configuration"}},
      {"another endpoint", other_endpoint, "enroll", {"profile_mismatch", "configuration"}},
  };
  for (const Case& c : cases) {
    auto next = login_flow(profile, c.old, c.operation);
    ASSERT_FALSE(next) << c.name;
    EXPECT_EQ(next.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kesu::launcher
