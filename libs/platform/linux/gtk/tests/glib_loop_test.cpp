// The GLib loop's timers: work given to post_after runs on the loop, in due order, and never
// before its time (only lower bounds are checked: a loaded machine may run it late).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/gtk/glib_loop.h"

namespace kesu::platform::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(GlibLoop, TimersRunOnTheLoopInDueOrderNotBeforeTheirTime) {
  auto loop = open_glib_loop();
  const auto start = Clock::now();
  std::vector<int> order;
  std::vector<Clock::duration> when;
  const auto main_thread = std::this_thread::get_id();
  std::thread([&] {
    loop->post_after(60ms, [&] {
      order.push_back(2);
      when.push_back(Clock::now() - start);
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      loop->quit();
    });
    loop->post_after(20ms, [&] {
      order.push_back(1);
      when.push_back(Clock::now() - start);
    });
  }).join();
  loop->run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_EQ(when.size(), 2u);
  EXPECT_GE(when[0], 20ms);
  EXPECT_GE(when[1], 60ms);
}

}  // namespace
}  // namespace kesu::platform::gtk
