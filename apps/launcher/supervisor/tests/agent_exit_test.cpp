// The end of an agent run judged on its own: reasons, restart cases and the circuit breaker.
#include "launcher/supervisor/agent_exit.h"

#include <gtest/gtest.h>

namespace kesu::launcher {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(AgentExit, Reasons) {
  struct Case {
    int code;
    bool connected;
    Opt stderr_reason, log_code, expected;
  };
  const Case cases[] = {
      {23, false, nullopt, "same_device_active", "same_device_active"},
      {23, true, "connect_failed", nullopt, "link_refused"},
      {0, true, nullopt, "stop_hotkey", "stop_hotkey"},
      {0, false, "client_update_required", "account_signed_in_elsewhere", nullopt},
      {1, true, "link_timeout", nullopt, nullopt},
      {1, false, "invalid_device_token", nullopt, "invalid_device_token"},
      {1, false, nullopt, nullopt, "device_agent_failed_before_connection"},
      {-1, false, nullopt, "stop_hotkey", "device_agent_failed_before_connection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_exit_reason(c.code, c.connected, c.stderr_reason, c.log_code), c.expected)
        << c.code << " connected " << c.connected;
  }
}

TEST(AgentExit, Cases) {
  using enum AgentExitCase;
  struct Case {
    int code;
    bool connected, no_restart, update_shutdown;
    AgentExitCase expected;
  };
  const Case cases[] = {
      {0, true, false, false, final_exit},
      {23, true, true, false, final_exit},
      {1, true, false, true, final_exit},
      {23, false, false, false, refused},
      {23, true, false, false, refused},
      {1, false, false, false, failed_before_connection},
      {-1, false, false, false, failed_before_connection},
      {1, true, false, false, restart},
      {-1, true, false, false, restart},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_agent_exit(c.code, c.connected, c.no_restart, c.update_shutdown), c.expected)
        << c.code << c.connected << c.no_restart << c.update_shutdown;
  }
}

TEST(RestartCircuitBreaker, Histories) {
  using namespace std::chrono_literals;
  const auto t0 = RestartCircuitBreaker::Clock::time_point{} + 10000s;
  struct Restart {
    std::chrono::seconds at;  // after t0
    std::uint64_t run_seconds;
    bool allowed;
  };
  struct Case {
    const char* name;
    std::vector<Restart> restarts;
  };
  const Case cases[] = {
      {"sixth within 300 s opens",
       {{0s, 1, true},
        {10s, 1, true},
        {20s, 1, true},
        {30s, 1, true},
        {40s, 1, true},
        {50s, 1, false},
        {60s, 1, false}}},
      {"a run of 60 s clears",
       {{0s, 1, true},
        {10s, 1, true},
        {20s, 1, true},
        {30s, 1, true},
        {40s, 1, true},
        {200s, 60, true},
        {201s, 1, true}}},
      {"59 s does not clear",
       {{0s, 1, true},
        {1s, 1, true},
        {2s, 1, true},
        {3s, 1, true},
        {4s, 59, true},
        {100s, 59, false}}},
      {"entries 300 s old drop out",
       {{0s, 1, true},
        {1s, 1, true},
        {2s, 1, true},
        {3s, 1, true},
        {4s, 1, true},
        {300s, 1, true},
        {301s, 1, true},
        {301s, 1, false}}},
      {"299 s is still inside",
       {{0s, 1, true},
        {1s, 1, true},
        {2s, 1, true},
        {3s, 1, true},
        {4s, 1, true},
        {299s, 1, false}}},
  };
  for (const auto& c : cases) {
    RestartCircuitBreaker breaker;
    for (const auto& r : c.restarts) {
      EXPECT_EQ(breaker.allow(t0 + r.at, r.run_seconds), r.allowed)
          << c.name << " at " << r.at.count();
    }
  }
  RestartCircuitBreaker breaker;
  for (int i = 0; i < 6; ++i) (void)breaker.allow(t0, 0);
  EXPECT_EQ(breaker.count(), 5U);
  // An entry that lies in the future stops the dropping.
  RestartCircuitBreaker future;
  (void)future.allow(t0 + 100s, 0);
  (void)future.allow(t0 + 200s, 0);
  EXPECT_TRUE(future.allow(t0, 0));
  EXPECT_EQ(future.recent(), 3U);
  breaker.clear();
  EXPECT_EQ(breaker.recent(), 0U);
  EXPECT_EQ(breaker.count(), 0U);
}

}  // namespace
}  // namespace kesu::launcher
