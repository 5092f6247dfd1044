// The console line protocol, read from a real pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "device-agent/run/console.h"

namespace kesu::device_agent {
namespace {

struct Outcome {
  bool stopped;
  StopReason reason;
  bool local_paused;
};

// Feeds `input` through a pipe that then closes, and runs the reader to its end.
Outcome read_console(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  auto controls = AgentControls::create();
  console_control_loop(controls, fds[0]);
  ::close(fds[0]);
  return {controls->stop_requested->load(), controls->stop_reason(),
          controls->local_paused->load()};
}

TEST(Console, Lines) {
  struct Case {
    std::string input;
    bool stopped;
    bool paused;
  };
  const Case cases[] = {
      {"\nstop\n", true, false},  // the launcher's stop sequence
      {"   stop \r\n", true, false},
      {"pause\nstop", true, true},                  // a last line without line feed still counts
      {"\xe3\x80\x80stop\xc2\xa0\n", true, false},  // Unicode white space is trimmed
      {"STOP\nStop\nstop now\n", false, false},
      {"pause\n", false, true},
      {"pause\nresume\n", false, false},
      {"pause\n\xff\nstop\n", false, true},  // not UTF-8: the reader ends there
      {"", false, false},                    // end of input: no stop
  };
  for (const auto& c : cases) {
    const auto o = read_console(c.input);
    EXPECT_EQ(o.stopped, c.stopped) << c.input;
    EXPECT_EQ(o.local_paused, c.paused) << c.input;
    if (c.stopped) {
      EXPECT_EQ(o.reason, StopReason::launcher_stop) << c.input;
    }
  }
}

TEST(Console, AConsoleStopKeepsAnEarlierReason) {
  auto controls = AgentControls::create();
  controls->request_local_stop(StopReason::stop_hotkey);
  EXPECT_TRUE(apply_console_line(*controls, "stop\n"));
  EXPECT_EQ(controls->stop_reason(), StopReason::stop_hotkey);
}

TEST(Console, ResumeLeavesTheServicesPause) {
  auto controls = AgentControls::create();
  controls->set_pause_request(false, true);
  EXPECT_FALSE(apply_console_line(*controls, "pause"));
  EXPECT_FALSE(apply_console_line(*controls, "resume"));
  EXPECT_TRUE(controls->remote_paused->load());
  EXPECT_TRUE(controls->input_paused->load());
}

}  // namespace
}  // namespace kesu::device_agent
