// The session coordinator over a scripted backend and clock: the reply builders, the 60-second
// renewal window, the renewal's on-disk markers and their order, the checks of the control
// plane's answer, resuming a pending renewal, failures of each step, installing and replacing
// states, two renewals at once on real threads, and the renew timer.
#include "launcher/account/session_coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "launcher/account/tests/scripted_backend.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
using Kind = FlowError::Kind;
using scripted::doc;
using scripted::kNow;
using scripted::ScriptedBackend;
using scripted::text_of;

// A signed-in record of generation 4 whose app session ends `left` seconds from kNow.
Document signed_in(std::int64_t left) {
  Document state = doc(R"({"auth_state":"active","device_id":"dev-1","email_auth":
      {"access_expires_at":1000500,"access_token":"old"},"family_id":"fam","generation":4,
      "tenant_id":"t1","user_id":"u1","user_token":"app-4"})");
  state["user_expires_at"] = kNow + left;
  return state;
}

// The control plane's answer renewing generation 4.
Document renewal_answer() {
  return doc(R"({"context":"app","expires_at":1003600,"family_expires_at":1999999,
      "family_id":"fam","generation":5,"role":"user","token":"app-5"})");
}

scripted::Fixture fixture_with(std::optional<Document> state) {
  return scripted::make(std::move(state), renewal_answer());
}

std::string status_of(const Document& reply) {
  return std::string(find_text_member(reply, "status").value_or("(none)"));
}

TEST(SessionReplies, BuiltFromTheState) {
  struct Case {
    const char* name;
    std::optional<std::string_view> state;
    bool update_required;
    std::string_view expected;
  };
  const Case cases[] = {
      {"no state", std::nullopt, false,
       R"({"account_saved":false,"expires_at":0,"generation":0,"status":"ready"})"},
      {"registered, credential valid", R"({"user_id":"u1","generation":3,"user_expires_at":9,
         "user_token":"t","device_id":"d","device_expires_at":1000001})",
       false,
       R"({"account_saved":true,"device_id":"d","expires_at":9,"generation":3,"status":"ready","token":"t"})"},
      {"pending registration hides the id", R"({"user_id":"pending","device_id":"pending-x",
         "registration_pending":true})",
       true,
       R"({"account_saved":false,"device_authorization_required":true,"device_update_required":true,"expires_at":0,"generation":0,"status":"ready"})"},
      {"credential expired now", R"({"user_id":"  ","device_expires_at":1000000})", false,
       R"({"account_saved":false,"device_registration_required":true,"expires_at":0,"generation":0,"status":"ready"})"},
      {"rotation in flight", R"({"device_expires_at":2000000,"device_rotation_pending":false})",
       false,
       R"({"account_saved":false,"device_registration_required":true,"expires_at":0,"generation":0,"status":"ready"})"},
  };
  for (const Case& c : cases) {
    ScriptedBackend backend;
    backend.update_required = c.update_required;
    const Document reply =
        c.state ? ready_reply(doc(*c.state), backend) : state_reply(nullptr, "ready");
    EXPECT_EQ(text_of(reply), c.expected) << c.name;
  }
}

TEST(SessionReplies, CurrentState) {
  ScriptedBackend backend;
  const Document out = doc(R"({"auth_state":"logged_out","email_auth":{}})");
  const Document in = doc(R"({"auth_state":"active","email_auth":{}})");
  const Document no_login = doc(R"({"auth_state":"active"})");
  EXPECT_EQ(status_of(current_state_reply(nullptr, false, backend)), "login_required");
  EXPECT_EQ(status_of(current_state_reply(&out, false, backend)), "logged_out");
  EXPECT_EQ(status_of(current_state_reply(&in, false, backend)), "ready");
  EXPECT_EQ(status_of(current_state_reply(&in, true, backend)), "login_required");
  EXPECT_EQ(status_of(current_state_reply(&no_login, false, backend)), "login_required");
}

TEST(SessionReplies, NonPendingId) {
  EXPECT_EQ(non_pending_id("pending-1234"), std::nullopt);
  EXPECT_EQ(non_pending_id("pending-"), std::nullopt);
  EXPECT_EQ(non_pending_id("pending"), "pending");
  EXPECT_EQ(non_pending_id("   "), std::nullopt);
  EXPECT_EQ(non_pending_id(std::nullopt), std::nullopt);
  EXPECT_EQ(non_pending_id("dev-1"), "dev-1");
}

TEST(SessionStep, NoRecordAnswersLoginRequired) {
  auto f = fixture_with(std::nullopt);
  EXPECT_EQ(text_of(f.coordinator->session_step(false, -1)),
            R"({"account_saved":false,"expires_at":0,"generation":0,"status":"login_required"})");
  EXPECT_EQ(f.backend->probes, 0);
}

// When a step answers at once and when it renews: the 60-second window, the requested
// generation, and the states that never renew.
TEST(SessionStep, RenewalWindow) {
  struct Case {
    const char* name;
    Document state;
    bool renew;
    std::int64_t generation;
    std::string_view status;
    bool renewed;
  };
  Document logged_out = signed_in(0);
  logged_out["auth_state"] = "logged_out";
  Document no_login = signed_in(0);
  no_login.erase("email_auth");
  Document interrupted = signed_in(3600);
  interrupted["idp_refresh_pending"] = true;
  Document demoted = signed_in(3600);
  demoted["auth_state"] = "login_required";
  const Case cases[] = {
      {"61 s left", signed_in(61), false, -1, "ready", false},
      {"60 s left is due", signed_in(60), false, -1, "ready", true},
      {"expired", signed_in(-5), false, -1, "ready", true},
      {"renew of a stale generation while valid", signed_in(61), true, 3, "ready", false},
      {"renew of the current generation", signed_in(3600), true, 4, "ready", true},
      {"logged out", logged_out, true, 4, "logged_out", false},
      {"no login record", no_login, false, -1, "login_required", false},
      {"refresh interrupted before this start", interrupted, true, 4, "login_required", false},
      {"login required at start", demoted, true, 4, "login_required", false},
  };
  for (const Case& c : cases) {
    auto f = fixture_with(c.state);
    EXPECT_EQ(status_of(f.coordinator->session_step(c.renew, c.generation)), c.status) << c.name;
    EXPECT_EQ(f.backend->renewed_with.size(), c.renewed ? 1u : 0u) << c.name;
    if (!c.renewed) {
      EXPECT_EQ(f.backend->probes, 0) << c.name;
      EXPECT_TRUE(f.backend->persisted.empty()) << c.name;
    }
  }
}

// The markers reach the disk in order: idp_refresh_pending before the refresh token is used,
// then renew_pending with a fresh nonce (and without the first marker) before the renewal, and
// neither once the answer is stored.
TEST(SessionStep, RenewalPersistsEachMarkerBeforeItsStep) {
  auto f = fixture_with(signed_in(30));
  const Document reply = f.coordinator->session_step(false, -1);
  EXPECT_EQ(
      text_of(reply),
      R"({"account_saved":true,"device_id":"dev-1","expires_at":1003600,"generation":5,"status":"ready","token":"app-5"})");
  ScriptedBackend& b = *f.backend;
  EXPECT_EQ(b.probes, 1);
  ASSERT_EQ(b.persisted.size(), 3u);
  EXPECT_EQ(b.persisted[0]["idp_refresh_pending"], true);
  ASSERT_EQ(b.refreshed_with.size(), 1u);
  EXPECT_EQ(b.refreshed_with[0], b.persisted[0]);

  const Document& marked = b.persisted[1];
  EXPECT_FALSE(marked.contains("idp_refresh_pending"));
  EXPECT_EQ(marked["renew_pending"], true);
  EXPECT_EQ(marked["renew_rotation_nonce"].get<std::string>().size(), 43u);
  EXPECT_EQ(marked["email_auth"], b.refresh_result.value());
  ASSERT_EQ(b.renewed_with.size(), 1u);
  EXPECT_EQ(b.renewed_with[0].first, marked);
  EXPECT_EQ(b.renewed_with[0].second, b.refresh_result.value());

  const Document& stored = b.persisted[2];
  EXPECT_FALSE(stored.contains("renew_pending"));
  EXPECT_FALSE(stored.contains("renew_rotation_nonce"));
  EXPECT_EQ(stored["user_token"], "app-5");
  EXPECT_EQ(stored["generation"], 5);
  EXPECT_EQ(stored["family_expires_at"], 1999999);
  EXPECT_EQ(f.coordinator->snapshot_state(), stored);
}

// A renewal interrupted after its identity refresh goes on with the stored nonce and login
// record: no probe, no refresh.
TEST(SessionStep, PendingRenewalResumesWithItsNonce) {
  Document pending = signed_in(60);
  pending["renew_pending"] = true;
  pending["renew_rotation_nonce"] = "nonce-1";
  pending["email_auth"]["access_expires_at"] = kNow + 31;
  auto f = fixture_with(pending);
  EXPECT_EQ(status_of(f.coordinator->session_step(true, 4)), "ready");
  EXPECT_EQ(f.backend->probes, 0);
  EXPECT_TRUE(f.backend->refreshed_with.empty());
  ASSERT_EQ(f.backend->renewed_with.size(), 1u);
  EXPECT_EQ(f.backend->renewed_with[0].first["renew_rotation_nonce"], "nonce-1");
  EXPECT_FALSE(f.coordinator->snapshot_state()->contains("renew_pending"));

  // With 30 s of access left the renewal starts afresh.
  pending["email_auth"]["access_expires_at"] = kNow + 30;
  auto g = fixture_with(pending);
  EXPECT_EQ(status_of(g.coordinator->session_step(true, 4)), "ready");
  EXPECT_EQ(g.backend->probes, 1);
  EXPECT_EQ(g.backend->refreshed_with.size(), 1u);
  EXPECT_NE(g.backend->renewed_with[0].first["renew_rotation_nonce"], "nonce-1");
}

// What the control plane answers decides: only the next generation of the same family, for
// the app and a user, not yet expired, is taken; a refusal demotes; other failures wait.
TEST(SessionStep, RenewalAnswers) {
  struct Case {
    const char* name;
    std::function<void(ScriptedBackend&)> script;
    std::string_view status;
    bool demoted;
  };
  auto answer_with = [](std::string_view key, Document value) {
    return [key = WipedText(key), value](ScriptedBackend& b) {
      Document answer = renewal_answer();
      if (value.is_null()) {
        answer.erase(key);
      } else {
        answer[key] = value;
      }
      b.renew_result = answer;
    };
  };
  const Case cases[] = {
      {"next generation", [](ScriptedBackend&) {}, "ready", false},
      {"same generation", answer_with("generation", 4), "login_required", true},
      {"generation as text", answer_with("generation", "5"), "login_required", true},
      {"other family", answer_with("family_id", "other"), "login_required", true},
      {"no family", answer_with("family_id", nullptr), "login_required", true},
      {"not the app", answer_with("context", "web"), "login_required", true},
      {"not a user", answer_with("role", "device"), "login_required", true},
      {"already expired", answer_with("expires_at", kNow), "login_required", true},
      {"refused",
       [](ScriptedBackend& b) {
         b.renew_result = std::unexpected(FlowError{"409", "regional", Kind::unauthorized});
       },
       "login_required", true},
      {"unreachable",
       [](ScriptedBackend& b) {
         b.renew_result = std::unexpected(FlowError{"http_not_sent:x", "regional", Kind::failed});
       },
       "temporarily_unavailable", false},
      {"not enabled",
       [](ScriptedBackend& b) { b.renew_result = std::unexpected(release_not_available()); },
       "temporarily_unavailable", false},
  };
  for (const Case& c : cases) {
    auto f = fixture_with(signed_in(10));
    c.script(*f.backend);
    const Document reply = f.coordinator->session_step(false, -1);
    EXPECT_EQ(status_of(reply), c.status) << c.name;
    const Document state = *f.coordinator->snapshot_state();
    EXPECT_EQ(state.contains("user_token"), !c.demoted) << c.name;
    if (c.demoted) {
      EXPECT_EQ(state["auth_state"], "login_required") << c.name;
      EXPECT_EQ(state["user_expires_at"], 0) << c.name;
      EXPECT_EQ(status_of(f.coordinator->session_step(false, -1)), "login_required") << c.name;
    }
  }
  // Not enabled is the error reply of its outcome.
  auto f = fixture_with(signed_in(10));
  f.backend->renew_result = std::unexpected(release_not_available());
  const Document reply = f.coordinator->session_step(false, -1);
  EXPECT_TRUE(reply.contains("error"));
}

TEST(SessionStep, FailuresBeforeTheRenewal) {
  {  // The identity provider cannot be reached: nothing is written.
    auto f = fixture_with(signed_in(10));
    f.backend->probe_result = std::unexpected(FlowError{"http_not_sent:x", "discovery"});
    EXPECT_EQ(status_of(f.coordinator->session_step(false, -1)), "temporarily_unavailable");
    EXPECT_TRUE(f.backend->persisted.empty());
  }
  {  // The first marker cannot be stored: no refresh token is spent, sign-in is required.
    auto f = fixture_with(signed_in(10));
    f.backend->fail_persist = true;
    EXPECT_EQ(status_of(f.coordinator->session_step(false, -1)), "login_required");
    EXPECT_TRUE(f.backend->refreshed_with.empty());
    f.backend->fail_persist = false;
    EXPECT_EQ(status_of(f.coordinator->session_step(false, -1)), "login_required");
  }
  {  // A refresh that may succeed later drops its marker and waits.
    auto f = fixture_with(signed_in(10));
    f.backend->refresh_result =
        std::unexpected(FlowError{"http_not_sent:x", "token", Kind::failed, true});
    EXPECT_EQ(status_of(f.coordinator->session_step(false, -1)), "temporarily_unavailable");
    EXPECT_FALSE(f.coordinator->snapshot_state()->contains("idp_refresh_pending"));
    EXPECT_TRUE(f.coordinator->snapshot_state()->contains("user_token"));
  }
  {  // A refused refresh demotes.
    auto f = fixture_with(signed_in(10));
    f.backend->refresh_result =
        std::unexpected(FlowError{"invalid_grant", "token", Kind::unauthorized});
    EXPECT_EQ(status_of(f.coordinator->session_step(false, -1)), "login_required");
    EXPECT_FALSE(f.coordinator->snapshot_state()->contains("user_token"));
  }
}

// Two renewals of one generation at once: the second waits for the first and answers from its
// result.
TEST(SessionStep, ConcurrentRenewalsRenewOnce) {
  auto f = fixture_with(signed_in(3600));
  f.backend->renew_delay = 200ms;
  std::latch start(2);
  std::vector<Document> replies(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] = f.coordinator->session_step(true, 4);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.backend->renewed_with.size(), 1u);
  for (const Document& reply : replies) {
    EXPECT_EQ(status_of(reply), "ready");
    EXPECT_EQ(reply["generation"], 5);
  }
}

TEST(SessionCoordinator, AcceptAndReplace) {
  auto f = fixture_with(std::nullopt);
  Document login = signed_in(3600);
  login["auth_state"] = "login_required";
  login["renew_pending"] = true;
  login["idp_refresh_pending"] = true;
  auto ready = f.coordinator->accept_session(login);
  ASSERT_TRUE(ready);
  EXPECT_EQ(status_of(*ready), "ready");
  const Document installed = *f.coordinator->snapshot_state();
  EXPECT_EQ(installed["auth_state"], "active");
  EXPECT_FALSE(installed.contains("renew_pending"));
  EXPECT_FALSE(installed.contains("idp_refresh_pending"));
  EXPECT_EQ(f.backend->persisted.back(), installed);

  // A failed persist installs nothing.
  f.backend->fail_persist = true;
  auto refused = f.coordinator->replace_state_and_logout(doc(R"({"user_id":"u2"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, "persistence");
  EXPECT_EQ(f.coordinator->snapshot_state(), installed);
  EXPECT_TRUE(f.backend->logged_out.empty());

  // The account switch installs the new record, requires sign-in and ends the old sessions.
  f.backend->fail_persist = false;
  ASSERT_TRUE(f.coordinator->replace_state_and_logout(doc(R"({"user_id":"u2","email_auth":{}})")));
  EXPECT_EQ(f.coordinator->snapshot_state()->at("user_id"), "u2");
  ASSERT_EQ(f.backend->logged_out.size(), 1u);
  EXPECT_EQ(f.backend->logged_out[0], installed);
  EXPECT_EQ(status_of(f.coordinator->session_step(false, -1)), "login_required");
  // The next switch's old record had a login record too; one without none is not logged out.
  ASSERT_TRUE(f.coordinator->replace_state_and_logout(doc(R"({"user_id":"u3"})")));
  ASSERT_TRUE(f.coordinator->replace_state_and_logout(doc(R"({"user_id":"u4"})")));
  EXPECT_EQ(f.backend->logged_out.size(), 2u);
}

// Waits up to 5 s for the number of renewal requests to reach n.
bool renewals_reach(ScriptedBackend& backend, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(backend.mutex);
      if (backend.renewed_with.size() >= n) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// user_expires_at 30 is due at 1, long past: one step at once, none again for that due time
// until a wake forgets it.
TEST(RenewTimer, OneStepPerDueTime) {
  Document state = signed_in(0);
  state["user_expires_at"] = 30;
  auto f = fixture_with(state);
  f.backend->renew_result = std::unexpected(FlowError{"http_not_sent:x", "regional"});
  EXPECT_EQ(f.coordinator->renew_due_time(), 1);
  auto control = std::make_shared<RenewTimerControl>();
  std::thread timer(renew_timer_thread, f.coordinator, control);
  EXPECT_TRUE(renewals_reach(*f.backend, 1));
  wake_renew_timer(*control, false);
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(f.backend->mutex);
    EXPECT_EQ(f.backend->renewed_with.size(), 1u);
  }
  wake_renew_timer(*control, true);
  EXPECT_TRUE(renewals_reach(*f.backend, 2));
  stop_renew_timer(*control);
  timer.join();
  wake_renew_timer(*control, true);  // after the stop: nothing
}

TEST(RenewTimer, DueTimes) {
  struct Case {
    const char* name;
    Document state;
    std::optional<std::int64_t> due;
  };
  Document negative = signed_in(0);
  negative["user_expires_at"] = -1;
  Document fraction = signed_in(0);
  fraction["user_expires_at"] = 5.5;
  Document logged_out = signed_in(100);
  logged_out["auth_state"] = "logged_out";
  const Case cases[] = {
      {"an hour ahead", signed_in(3600), kNow + 3540},
      {"below the floor",
       [] {
         Document s = signed_in(0);
         s["user_expires_at"] = 1;
         return s;
       }(),
       1},
      {"negative", negative, std::nullopt},
      {"fraction", fraction, std::nullopt},
      {"logged out", logged_out, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixture_with(c.state).coordinator->renew_due_time(), c.due) << c.name;
  }
  EXPECT_EQ(fixture_with(std::nullopt).coordinator->renew_due_time(), std::nullopt);
}

}  // namespace
}  // namespace kesu::launcher
