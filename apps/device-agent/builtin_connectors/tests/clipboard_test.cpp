#include "device-agent/builtin_connectors/clipboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/async/runtime.h"
#include "base/json/reader.h"
#include "device-agent/builtin_connectors/dispatch.h"
#include "device-agent/builtin_connectors/tests/temp_tree.h"
#include "platform/sim/sim.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;

// The stand-in's clipboard: a file in the test's folder, with knobs.
class Clipboard : public ::testing::Test {
 protected:
  Clipboard() : runtime_(std::move(*base::async::Runtime::create({.worker_threads = 2}))) {
    use(R"({"file":")" + file().native() + R"("})");
  }

  void use(const std::string& clipboard) {
    auto scenario = platform::sim::read_scenario(
        R"({"displays":[{"id":1,"main":true,"bounds":[0,0,800,600]}],"clipboard":)" + clipboard +
        "}");
    ASSERT_TRUE(scenario) << scenario.error();
    ASSERT_TRUE(platform::sim::use(*scenario));
  }
  std::filesystem::path file() const { return tree_ / "clipboard"; }

  Outcome call(std::string tool, FreeValue arguments) {
    auto done = runtime_->block_on(call_builtin_tool(*runtime_, BuiltinConnector::clipboard,
                                                     std::move(tool), std::move(arguments)));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : Outcome(std::unexpect, "did not complete");
  }
  Outcome write(std::string text) { return call("write_text", {{"text", std::move(text)}}); }
  Outcome read() { return call("read_text", {{"ignored", 1}}); }
  static std::string text_of(const Outcome& outcome) {
    if (!outcome) return "reason: " + outcome.error();
    return outcome->value["content"][0]["text"].get<std::string>();
  }

  std::unique_ptr<base::async::Runtime> runtime_;
  testing::TempTree tree_;
};

TEST_F(Clipboard, TwoMebibytesOfChineseGoThereAndBack) {
  // 699,050 three-byte characters and two ASCII ones: exactly the limit.
  std::string text;
  for (int i = 0; i < 699050; ++i) text += "\xE4\xB8\xAD";
  text += "ab";
  ASSERT_EQ(text.size(), kMaxClipboardBytes);
  auto written = write(text);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->serialize(),
            R"({"content":[{"text":"copied 699052 chars (2097152 bytes) to clipboard",)"
            R"("type":"text"}],"isError":false,"structuredContent":{"written_bytes":2097152,)"
            R"("written_chars":699052}})");
  EXPECT_EQ(std::filesystem::status(file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto back = read();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->value["content"][0]["text"] == text);
  EXPECT_EQ(back->value["structuredContent"],
            (FreeValue{{"bytes", 2097152}, {"chars", 699052}, {"truncated", false}}));
}

TEST_F(Clipboard, WriteChecksItsArgumentBeforeAnyChild) {
  // A copy program that cannot start shows that none was tried.
  use(R"({"file":")" + file().native() + R"(","unstartable":true})");
  EXPECT_EQ(text_of(write(std::string(kMaxClipboardBytes + 1, 'a'))),
            "clipboard text exceeds maximum size of 2097152 bytes");
  EXPECT_EQ(text_of(call("write_text", {{"text", 5}})),
            "reason: missing or invalid string argument 'text'");
  EXPECT_EQ(text_of(call("write_text", FreeValue::array())),
            "reason: missing or invalid string argument 'text'");
  EXPECT_EQ(text_of(write("x")), "pbcopy failed: No such file or directory (os error 2)");
  EXPECT_EQ(text_of(read()), "pbpaste failed: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Clipboard, WritesTextUnchanged) {
  struct Case {
    std::string text;
    std::string answer;
  };
  const Case cases[] = {
      {"\xE4\xB8\xAD\xE6\x96\x87", "copied 2 chars (6 bytes) to clipboard"},
      {"", "copied 0 chars (0 bytes) to clipboard"},
      {"  a\r\nb\t ", "copied 8 chars (8 bytes) to clipboard"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(write(c.text)), c.answer);
    EXPECT_EQ(text_of(read()), c.text);
  }
}

TEST_F(Clipboard, ReadCapsAndDecodes) {
  tree_.write("clipboard", std::string(kMaxClipboardBytes + 1, 'z'));
  auto over = read();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->value["content"][0]["text"].get<std::string>().size(), kMaxClipboardBytes);
  EXPECT_EQ(over->value["structuredContent"]["truncated"], true);
  tree_.write("clipboard", std::string(kMaxClipboardBytes, 'z'));
  EXPECT_EQ(read()->value["structuredContent"]["truncated"], false);

  // Raw bytes that are not UTF-8: each bad sequence becomes U+FFFD, counted as decoded.
  use(R"({"paste_output_hex":"ff61e4b8"})");
  auto bad = read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->serialize(),
            "{\"content\":[{\"text\":\"\xEF\xBF\xBD"
            "a\xEF\xBF\xBD\",\"type\":\"text\"}],"
            "\"isError\":false,\"structuredContent\":{\"bytes\":7,\"chars\":3,"
            "\"truncated\":false}}");

  // No clipboard file at all: the empty text.
  use("{}");
  EXPECT_EQ(read()->serialize(), R"({"content":[{"text":"","type":"text"}],"isError":false,)"
                                 R"("structuredContent":{"bytes":0,"chars":0,"truncated":false}})");
}

TEST_F(Clipboard, ProgramsEndingBadlyAreErrorResults) {
  use(R"({"file":")" + file().native() + R"(","paste_exit":1,"copy_exit":2})");
  EXPECT_EQ(text_of(read()), "pbpaste returned non-zero status");
  EXPECT_EQ(text_of(write("lost")), "pbcopy returned non-zero status");
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
