// The control block: pause inputs and their derived flag, the link epoch, the one-way stop with
// its first reason, and every wake-up path of a stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async/runtime.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/run/controls.h"

namespace kesu::device_agent {
namespace {

TEST(AgentControls, ALocalPauseOutlivesTheServicesResume) {
  auto c = AgentControls::create();
  c->set_pause_request(false, true);   // the service pauses
  c->set_pause_request(true, true);    // the console pauses
  c->set_pause_request(false, false);  // the service resumes
  EXPECT_TRUE(c->input_paused->load());
  EXPECT_TRUE(c->local_paused->load());
  c->set_pause_request(true, false);
  EXPECT_FALSE(c->input_paused->load());
}

TEST(AgentControls, ThePauseKeyLiftsTheServicesPause) {
  auto c = AgentControls::create();
  c->set_pause_request(false, true);
  c->toggle_local_pause();
  EXPECT_FALSE(c->remote_paused->load());
  EXPECT_FALSE(c->input_paused->load());
  c->toggle_local_pause();
  EXPECT_TRUE(c->local_paused->load());
  EXPECT_TRUE(c->input_paused->load());
  c->toggle_local_pause();
  EXPECT_FALSE(c->input_paused->load());
}

TEST(AgentControls, ALostLinkPausesInputUntilItIsBack) {
  auto c = AgentControls::create();
  c->mark_link_attached();  // the first attachment leaves the epoch at 0
  EXPECT_EQ(c->link_epoch->load(), 0u);
  const auto accepted_under = c->link_epoch->load();
  c->mark_link_lost();
  c->mark_link_lost();
  EXPECT_EQ(c->link_epoch->load(), 1u);
  EXPECT_TRUE(c->input_paused->load());
  c->mark_link_attached();
  EXPECT_EQ(c->link_epoch->load(), 2u);
  EXPECT_FALSE(c->input_paused->load());
  EXPECT_NE(c->link_epoch->load(), accepted_under);
}

TEST(AgentControls, TheFirstLocalReasonWinsAndEveryStopStops) {
  auto c = AgentControls::create();
  c->request_local_stop(StopReason::stop_hotkey);
  c->request_local_stop(StopReason::launcher_stop);
  EXPECT_EQ(c->stop_reason(), StopReason::stop_hotkey);
  EXPECT_TRUE(c->stop_requested->load());
  EXPECT_TRUE(c->input_paused->load());
  // A later pause change cannot unpause a stopped agent.
  c->set_pause_request(true, false);
  EXPECT_TRUE(c->input_paused->load());

  kesu::testing::ScratchDir scratch("kesu-controls");
  const auto& dir = scratch.root();
  ::testing::internal::CaptureStderr();
  c->report_stop_reason(dir / "log.jsonl");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "device-agent quit: stop_hotkey\n");
  std::ifstream in(dir / "log.jsonl");
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with(R"({"code":"stop_hotkey","unix_ms":)")) << line;
}

TEST(AgentControls, AStopWithoutReasonReportsNothing) {
  auto c = AgentControls::create();
  c->request_stop();
  ::testing::internal::CaptureStderr();
  c->report_stop_reason(std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(AgentControls, AStopWakesTasksThreadsAndTheHotkeyRunLoop) {
  auto c = AgentControls::create();
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  auto waiting = [](std::shared_ptr<AgentControls> controls) -> base::async::asio::awaitable<bool> {
    auto stop = controls->wait_until_true();
    co_await std::move(stop);
    co_return controls->stop_requested->load();
  };
  auto task = (*rt)->spawn(waiting(c));

  std::shared_ptr<platform::RunLoop> loop;
  std::atomic<bool> loop_ready{false};
  std::thread hotkeys([&] {
    loop = platform::RunLoop::current();
    auto keep = std::make_shared<platform::RunLoop::Source>();
    loop->add_source(keep);
    set_hotkey_run_loop(loop);
    loop_ready = true;
    loop->run();
    clear_hotkey_run_loop();
  });
  std::thread sleeper([&] {
    std::unique_lock lock(c->stop_signal->mutex);
    c->stop_signal->cv.wait(lock, [&] { return c->stop_signal->stopped; });
  });
  while (!loop_ready) std::this_thread::yield();

  c->request_stop();
  EXPECT_EQ(task.blocking_join(), true);
  sleeper.join();
  hotkeys.join();
  // Already stopped: a new wait completes at once.
  EXPECT_EQ((*rt)->block_on(waiting(c)), true);
}

}  // namespace
}  // namespace kesu::device_agent
