// JSON-lines appends and the launcher's time stamps.
#include "launcher/files/json_lines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "launcher/files/tests/scratch_dir.h"
#include "launcher/files/time_stamp.h"

namespace kesu::launcher {
namespace {

using testing::mode_of;
using testing::read_bytes;
using testing::ScratchDir;

TEST(AppendJsonLine, AppendsOneCompactLineEachToAFileOfMode600) {
  ScratchDir dir;
  const auto log = dir / "client-lifetime-events.jsonl";
  Document event = Document::object();
  event["schema"] = "vaxo.client-lifetime.v1";
  event["exit_code"] = nullptr;
  ASSERT_TRUE(append_json_line(log, event));
  ASSERT_TRUE(append_json_line(log, Document(7)));
  const std::string two_lines = "{\"exit_code\":null,\"schema\":\"vaxo.client-lifetime.v1\"}\n7\n";
  EXPECT_EQ(read_bytes(log), two_lines);
  EXPECT_EQ(mode_of(log), 0600u);

  std::filesystem::create_symlink(log, dir / "link");
  EXPECT_EQ(append_json_line(dir / "link", event).error(),
            "symlink_refused:" + (dir / "link").native());
  EXPECT_EQ(append_json_line(dir / "missing/log", event).error(),
            "jsonl_open:No such file or directory (os error 2)");
  EXPECT_EQ(append_json_line(log, Document(WipedText("\xff"))).error(),
            "jsonl_encode:a JSON string is not valid UTF-8");
  EXPECT_EQ(read_bytes(log), two_lines);
}

// Appenders on several threads (the supervisor's and the standard-error reader's) never split
// each other's lines.
TEST(AppendJsonLine, LinesOfConcurrentAppendersNeverInterleave) {
  ScratchDir dir;
  const auto log = dir / "client-device-errors.jsonl";
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Document line = Document::object();
      line["code"] = WipedText(std::size_t{3000} + static_cast<std::size_t>(t), 'a' + t);
      for (int i = 0; i < kLines; ++i) {
        line["n"] = i;
        ASSERT_TRUE(append_json_line(log, line));
      }
    });
  }
  threads.clear();
  std::istringstream lines(read_bytes(log));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto doc = parse_document(line);
    ASSERT_TRUE(doc) << "line " << count << " is not one record";
    const auto& code = (*doc)["code"].get_ref<const WipedText&>();
    EXPECT_EQ(code.find_first_not_of(code.front()), WipedText::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Rfc3339, ShowsTheFractionOnlyWhenThereIsOne) {
  const std::tuple<std::int64_t, std::uint32_t, const char*> cases[] = {
      {1700000000, 0, "2023-11-14T22:13:20Z"},
      {1700000000, 250000000, "2023-11-14T22:13:20.25Z"},
      {1700000000, 1, "2023-11-14T22:13:20.000000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      // Years beyond four digits.
      {253402300800, 0, "1970-01-01T00:00:00Z"},
      {-62167219201, 0, "1970-01-01T00:00:00Z"},
      {INT64_MIN, 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, nanos, text] : cases) {
    EXPECT_EQ(rfc3339_utc(seconds, nanos), text) << seconds << " " << nanos;
  }
  const std::string now = utc_now_rfc3339();
  EXPECT_TRUE(now.starts_with("20") && now.ends_with("Z")) << now;
}

TEST(Rfc3339, DateTimesOthersWrote) {
  const std::pair<const char*, bool> cases[] = {
      {"2024-05-01T08:00:00Z", true},
      {"2024-05-01t08:00:00z", true},
      {"2024-02-29T23:59:60.5+08:00", true},
      {"2000-02-29T00:00:00-23:59", true},
      {"1999-12-31T23:59:59.000000000001Z", true},
      {"0000-01-01T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},  // not a leap year
      {"1900-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-01T00:00:00Z", false},
      {"2024-05-00T00:00:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T23:60:00Z", false},
      {"2024-05-01T23:59:61Z", false},
      {"2024-05-01T08:00:00", false},  // no offset
      {"2024-05-01T08:00:00.Z", false},
      {"2024-05-01T08:00:00+24:00", false},
      {"2024-05-01T08:00:00+08:60", false},
      {"2024-05-01T08:00:00+0800", false},
      {"2024-05-01 08:00:00Z", false},
      {"2024-5-01T08:00:00Z", false},
      {"2024-05-01T08:00Z", false},
      {"2024-05-01T08:00:00Zx", false},
      {" 2024-05-01T08:00:00Z", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_rfc3339_date_time(text), valid) << text;
}

}  // namespace
}  // namespace kesu::launcher
