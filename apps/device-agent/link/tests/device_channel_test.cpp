// Reason codes of failed channel connects, and the waiting notice of the attach wrapper.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/async/runtime.h"
#include "device-agent/link/attach.h"

namespace kesu::device_agent::link {
namespace {

namespace http = proxy::beast::http;

proxy::WsConnectError refused(unsigned status, std::optional<std::string> content_type) {
  proxy::HandshakeReply reply;
  reply.result(status);
  if (content_type) reply.set(http::field::content_type, *content_type);
  return {proxy::WsConnectError::WebSocket{proxy::websocket::error::upgrade_declined, reply}};
}

TEST(ConnectFailureCode, UpgradeAnswersAndOtherFailures) {
  struct Case {
    proxy::WsConnectError error;
    const char* code;
  };
  const Case cases[] = {
      {refused(401, std::nullopt), "invalid_device_token"},
      {refused(401, "application/json"), "invalid_device_token"},
      {refused(401, "text/html"), "connect_failed"},
      {refused(403, std::nullopt), "release_not_available"},
      {refused(403, "application/json; charset=utf-8"), "release_not_available"},
      {refused(403, "Text/HTML; charset=UTF-8"), "connect_failed"},
      {refused(403, ""), "release_not_available"},
      {refused(403, "text/html\x80"), "release_not_available"},  // not visible ASCII: not HTML
      {refused(500, "application/json"), "connect_failed"},
      {refused(404, std::nullopt), "connect_failed"},
      {{proxy::WsConnectError::Timeout{}}, "connect_timeout"},
      {{proxy::WsConnectError::Failed{}}, "connect_failed"},
      {{proxy::WsConnectError::WebSocket{proxy::websocket::error::closed, std::nullopt}},
       "connect_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_failure_code(c.error), c.code) << c.code;
}

// A loopback port with nothing listening: every connect fails at once.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Attempt {
  std::string code;
  std::string printed;
};

Attempt attempt_once(base::async::Runtime& rt, const std::filesystem::path& log,
                     const std::shared_ptr<std::atomic<bool>>& waiting, std::string endpoint) {
  AttachInputs in;
  in.endpoint = std::move(endpoint);
  in.allow_loopback_development = true;
  in.token = std::make_shared<const device_link::SecretToken>(
      *device_link::SecretToken::create(std::string("tok")));
  in.hello = device_link::protocol::Hello::for_session(
      {"t", "d", "s", "c"}, device_link::protocol::DeviceStartKind::user);
  testing::internal::CaptureStderr();
  auto result = rt.block_on(attach_link_reporting_wait(rt, log, waiting, std::move(in)));
  const auto printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result && !*result);
  return {result && !*result ? result->error() : "", printed};
}

TEST(AttachLinkReportingWait, AnnouncesAWaitingEpisodeOnce) {
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  const auto dir =
      std::filesystem::temp_directory_path() / ("kesu-attach-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "client-device-errors.jsonl";
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  const auto down = "http://127.0.0.1:" + std::to_string(closed_port());

  // Not a link failure: no notice, and the flag stays clear.
  auto refused_endpoint = attempt_once(**rt, log, waiting, "http://example.com");
  EXPECT_EQ(refused_endpoint.code, "tls_required");
  EXPECT_EQ(refused_endpoint.printed, "");
  EXPECT_FALSE(waiting->load());

  for (int i = 0; i < 3; ++i) {
    auto a = attempt_once(**rt, log, waiting, down);
    EXPECT_EQ(a.code, "connect_failed");
    EXPECT_EQ(a.printed, i == 0 ? "device-agent waiting for the service: connect_failed\n" : "");
  }
  std::ifstream in(log);
  std::string line, all;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    all = line;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(
      all.starts_with(R"({"code":"waiting_for_service","detail":"connect_failed","unix_ms":)"))
      << all;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kesu::device_agent::link
