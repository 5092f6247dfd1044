// Reading the agent's lines from a pipe, the way its standard error reaches the launcher.
#include "launcher/supervisor/agent_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace kesu::launcher {
namespace {

using namespace std::string_literals;
using OverLong = AgentLineReader::OverLong;

struct Read {
  std::vector<std::string> lines;
  bool stopped_long = false;
};

// Writes `bytes` into a pipe from another thread (so a full pipe would block a reader that
// stopped) and reads the lines back.
Read read_lines(const std::string& bytes, std::size_t max_line = kAgentLineLimit,
                OverLong over_long = OverLong::skip, std::uint64_t budget = UINT64_MAX) {
  std::signal(SIGPIPE, SIG_IGN);  // as in the launcher: a closed pipe is an error, not an end
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(fds[0]);
  std::jthread writer(
      [fd = base::UniqueFd(fds[1]), &bytes] { (void)base::write_all(fd.get(), bytes); });
  AgentLineReader reader(read_end.get(), max_line, over_long, budget);
  Read out;
  while (auto line = reader.next()) out.lines.emplace_back(*line);
  out.stopped_long = reader.stopped_at_long_line();
  read_end.close();  // a writer left with bytes gets EPIPE and ends
  return out;
}

TEST(AgentLines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"x\ry\n", {"x\ry"}},
      {"last\r", {"last\r"}},
      {"", {}},
      {"\n", {""}},
      {"one\n", {"one"}},
      // A line that is not UTF-8 is skipped and reading goes on.
      {"ok1\n\xff\xfe\r\nok2\n", {"ok1", "ok2"}},
      {"\xc3\n\xc3\xa9\n", {"\xc3\xa9"}},
  };
  for (const auto& [bytes, lines] : cases) {
    EXPECT_EQ(read_lines(bytes).lines, lines) << bytes;
  }
}

TEST(AgentLines, DropsALineOverTheLimitUpToItsLineFeed) {
  const std::string limit(kAgentLineLimit, 'x');
  const auto lines =
      read_lines("a\n" + limit + "y\nafter\n" + limit + "\r\n" + limit + "\n" + limit + "zz").lines;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "after");
  EXPECT_EQ(lines[2], limit);  // at the limit once its carriage return is gone
  EXPECT_EQ(lines[3], limit);

  const Read stopped = read_lines("a\n" + std::string(4097, 'x') + "\nb\n", 4096, OverLong::stop);
  EXPECT_EQ(stopped.lines, std::vector<std::string>{"a"});
  EXPECT_TRUE(stopped.stopped_long);
  EXPECT_FALSE(
      read_lines("a\n" + std::string(4096, 'x') + "\n", 4096, OverLong::stop).stopped_long);
}

TEST(AgentLines, ReadsNoMoreThanTheBudget) {
  EXPECT_EQ(read_lines("abc\ndef\n", kAgentLineLimit, OverLong::skip, 5).lines,
            (std::vector<std::string>{"abc", "d"}));
}

// 200 KiB of output with an odd line in the middle: every valid line arrives and the writer,
// which could not finish past a full pipe, is never left blocked.
TEST(AgentLines, HandsOnEveryValidLineOfALargeOutput) {
  std::string bytes;
  int written = 0;
  while (bytes.size() < 200 * 1024) {
    bytes += "device-agent line " + std::to_string(written++) + "\n";
    if (written == 1000) bytes += "not \xff utf-8\n";
  }
  const Read read = read_lines(bytes);
  ASSERT_EQ(read.lines.size(), static_cast<std::size_t>(written));
  EXPECT_EQ(read.lines.back(), "device-agent line " + std::to_string(written - 1));
}

}  // namespace
}  // namespace kesu::launcher
