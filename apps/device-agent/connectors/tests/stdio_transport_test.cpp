// The standard-stream transport's tasks on real pipes: lines, responses and server requests on
// the output, masked and capped standard-error lines, the writer, and the end of the output.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/json/reader.h"
#include "device-agent/connectors/line_reader.h"
#include "device-agent/connectors/stdio_transport.h"
#include "support.h"

namespace kesu::device_agent::connectors {
namespace {

namespace async = base::async;

using test::parsed;

TEST(LineReader, LinesEndsAndOversizedLines) {
  LineReader lines(5);
  std::vector<std::string> seen;
  auto drain = [&] {
    while (auto e = lines.next()) seen.push_back(e->oversized ? "<over>" : std::string(e->line));
  };
  for (std::string_view piece : {"ab", "c\r\n\nabcde\nabcdef", "gh\nx\r", "\ny", "z"}) {
    lines.append(piece);
    drain();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"abc", "", "abcde", "<over>", "x"}));
  EXPECT_EQ(lines.rest(), "yz");
  EXPECT_EQ(lines.rest(), std::nullopt);

  // A line of exactly the limit counts every byte before the line feed, a carriage return too.
  LineReader exact(5);
  exact.append("abcd\r\nabcde\r\n");
  EXPECT_EQ(exact.next()->line, "abcd");
  EXPECT_TRUE(exact.next()->oversized);
}

TEST(StdoutReader, ResponsesServerRequestsAndTheEnd) {
  auto rt = test::make_runtime();
  auto out = base::make_pipe().value();
  auto pending = std::make_shared<PendingTable>();
  auto [tx, rx] = async::channel<std::string>(64);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto five = pending->insert(5).value();
  auto six = pending->insert(6).value();
  auto seven = pending->insert(7).value();
  auto reader = rt->spawn(connector_stdout_reader(std::move(out.read), pending, tx, alive));
  const std::string lines =
      "{\"jsonrpc\":\"2.0\",\"id\":\"5\",\"result\":1}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":-5,\"result\":1}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5.0,\"result\":1}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"tools\":[]}}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":2}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"a1\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"sampling/createMessage\",\"params\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\",\"result\":3}\n"
      "not json\n[1]\n\n  \n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":1,\"message\":\"bad\"}}";  // at the end
  ASSERT_TRUE(base::write_all(out.write.get(), lines));
  EXPECT_EQ(five.blocking_recv(), RpcOutcome(parsed(R"({"tools":[]})")));
  EXPECT_EQ(seven.try_recv().error(), async::TryRecvError::empty);  // its line is not ended yet
  out.write.close();
  EXPECT_EQ(seven.blocking_recv(), RpcOutcome(std::unexpected("application_error: bad")));
  EXPECT_EQ(six.blocking_recv(), RpcOutcome(std::unexpected("connector_closed")));
  ASSERT_TRUE(reader.blocking_join());
  EXPECT_FALSE(alive->load());
  // A request that comes after the end fails at once instead of waiting for ever.
  EXPECT_FALSE(pending->insert(8));

  std::vector<std::string> replies;
  while (auto r = rx.try_recv()) replies.push_back(*r);
  EXPECT_EQ(
      replies,
      (std::vector<std::string>{
          R"({"id":"a1","jsonrpc":"2.0","result":{}})",
          R"({"error":{"code":-32601,"message":"not supported by this client"},"id":9,"jsonrpc":"2.0"})",
          R"({"id":6,"jsonrpc":"2.0","result":{}})"}));
}

TEST(StdoutReader, AnOversizedLineIsReportedAndEndsTheSession) {
  auto rt = test::make_runtime();
  auto out = base::make_pipe().value();
  auto pending = std::make_shared<PendingTable>();
  auto [tx, rx] = async::channel<std::string>(64);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto one = pending->insert(1).value();
  test::CapturedStderr captured;
  auto reader = rt->spawn(connector_stdout_reader(std::move(out.read), pending, tx, alive));
  // The pipe stays open: the reader must end on the line itself, not on the end of the output.
  const std::string big =
      "{\"id\":1,\"result\":\"" + std::string(kMaxStdoutLine - 19, 'x') + "\"}";
  ASSERT_EQ(big.size(), kMaxStdoutLine + 1);
  // The reader may stop reading before the last line is written: the writer's end may fail.
  std::thread writer([&out, &big] {
    (void)base::write_all(out.write.get(), big + "\n{\"id\":1,\"result\":\"small\"}\n");
  });
  // The call waiting on it fails at once instead of waiting for an answer that never comes.
  EXPECT_EQ(one.blocking_recv(), RpcOutcome(std::unexpected("connector_closed")));
  ASSERT_TRUE(reader.blocking_join());
  EXPECT_FALSE(alive->load());
  EXPECT_FALSE(pending->insert(2));
  writer.join();
  EXPECT_EQ(captured.take(), "{\"event\":\"connector_stdout_line_oversized\"}\n");
}

TEST(StderrReader, MaskedTrimmedCappedAndEchoedTwoHundredTimes) {
  auto rt = test::make_runtime();
  auto err = base::make_pipe().value();
  auto tail = std::make_shared<StderrTail>();
  std::vector<base::SecretString> secrets;
  secrets.push_back(base::SecretString::from("S3CRET-VALUE"));
  secrets.push_back(base::SecretString::from("pw"));
  test::CapturedStderr captured;
  auto reader =
      rt->spawn(connector_stderr_reader(std::move(err.read), "t.bad", std::move(secrets), tail));
  std::string text = "  token=S3CRET-VALUE and S3CRET-VALUE, pw  \r\n   \n\n";
  text += std::string(4097, 'z') + "\n";  // too long: no trace
  text += "caf\xc3\xa9 \xff\n";
  for (int i = 0; i < 205; ++i) text += "n" + std::to_string(i) + "\n";
  ASSERT_TRUE(base::write_all(err.write.get(), text));
  err.write.close();
  ASSERT_TRUE(reader.blocking_join());
  const std::string echoed = captured.take();

  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = echoed.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(echoed.substr(at, end - at));
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(
      lines[0],
      R"({"connector":"t.bad","event":"connector_stderr","line":"token=[REDACTED] and [REDACTED], [REDACTED]"})");
  EXPECT_EQ(lines[1], R"({"connector":"t.bad","event":"connector_stderr","line":"café �"})");
  EXPECT_EQ(lines[199], R"({"connector":"t.bad","event":"connector_stderr","line":"n197"})");
  EXPECT_EQ(echoed.find("S3CRET"), std::string::npos);
  std::string newest;
  for (int i = 185; i < 205; ++i) newest += (i > 185 ? "\n" : "") + ("n" + std::to_string(i));
  EXPECT_EQ(connector_stderr_tail(*tail), newest);  // lines after the 200th still enter it
}

TEST(StdinWriter, OneLinePerMessageUntilTheQueueCloses) {
  auto rt = test::make_runtime();
  auto in = base::make_pipe().value();
  auto [tx, rx] = async::channel<std::string>(64);
  auto writer = rt->spawn(connector_stdin_writer(std::move(rx), std::move(in.write)));
  ASSERT_TRUE(tx.blocking_send(R"({"id":1})"));
  ASSERT_TRUE(tx.blocking_send(R"({"jsonrpc":"2.0"})"));
  { auto gone = std::move(tx); }  // the last sending end: the writer ends, the input closes
  EXPECT_EQ(test::read_all(in.read.get()), "{\"id\":1}\n{\"jsonrpc\":\"2.0\"}\n");
  ASSERT_TRUE(writer.blocking_join());
}

TEST(StdinWriter, AFailedWriteClosesTheQueue) {
  auto rt = test::make_runtime();
  auto in = base::make_pipe().value();
  auto [tx, rx] = async::channel<std::string>(64);
  in.read.close();  // the child stopped reading
  auto writer = rt->spawn(connector_stdin_writer(std::move(rx), std::move(in.write)));
  (void)tx.blocking_send("lost");
  ASSERT_TRUE(writer.blocking_join());
  EXPECT_FALSE(tx.blocking_send("later"));
}

}  // namespace
}  // namespace kesu::device_agent::connectors
