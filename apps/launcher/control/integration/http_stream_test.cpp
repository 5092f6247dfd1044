// The shared client taking a body piece by piece (downloads) against the Node peer over TLS:
// the head before any body byte, pieces within their size, no whole-request limit but an end on
// a stall, a cancellation that does not wait for the network, and the status of a proxy that
// refuses the tunnel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "control_plane_peer.h"

namespace kesu::launcher {
namespace {

using testing::ControlPlanePeer;
using Clock = std::chrono::steady_clock;

class HttpStream : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_.path / "file.bin") << std::string(300000, 'x'); }
  testing::PeerEnvironment environment_;
  peers::TempDir dir_;
};

TEST_F(HttpStream, TheHeadFirstThenPiecesWithinTheirSize) {
  ControlPlanePeer peer(dir_, {{"files", {{"/file.bin", (dir_.path / "file.bin").string()}}}});
  std::size_t body = 0, largest = 0;
  std::optional<std::uint64_t> announced;
  unsigned head_status = 0;
  HttpBodyStream stream;
  stream.piece_bytes = 4096;
  stream.on_head = [&](const HttpResponse& head, std::optional<std::uint64_t> length) {
    EXPECT_EQ(body, 0u);
    head_status = head.status;
    announced = length;
    return true;
  };
  stream.on_piece = [&](std::span<const std::uint8_t> piece) {
    body += piece.size();
    largest = std::max(largest, piece.size());
    return true;
  };
  auto client = shared_http_client();
  ASSERT_TRUE(client);
  const auto response = (*client)->send({.url = peer.url("/file.bin")}, stream);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_FALSE(response->body_error);
  EXPECT_EQ(head_status, 200u);
  EXPECT_EQ(announced, 300000u);
  EXPECT_EQ(body, 300000u);
  EXPECT_LE(largest, 4096u);
  EXPECT_TRUE(response->body.empty());

  // A head the caller refuses ends the transfer before the body.
  body = 0;
  stream.on_head = [](const HttpResponse&, std::optional<std::uint64_t>) { return false; };
  const auto refused = (*client)->send({.url = peer.url("/file.bin")}, stream);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->body_error);
  EXPECT_EQ(body, 0u);
}

TEST_F(HttpStream, AStallEndsItButASlowBodyDoesNot) {
  ControlPlanePeer peer(
      dir_, {{"routes",
              {{"GET /held", {{"file", (dir_.path / "file.bin").string()}, {"hold_after", 1}}},
               {"GET /slow",
                {{"file", (dir_.path / "file.bin").string()},
                 {"throttle", {{"bytes", 100000}, {"ms", 700}}}}}}}});
  auto client = shared_http_client();
  ASSERT_TRUE(client);
  std::size_t body = 0;
  HttpBodyStream stream;
  stream.on_piece = [&](std::span<const std::uint8_t> piece) {
    body += piece.size();
    return true;
  };
  stream.stall_limit = std::chrono::seconds(1);
  // Three pieces 700 ms apart: longer than the stall limit in all, never a second without bytes.
  const auto started = Clock::now();
  const auto whole = (*client)->send({.url = peer.url("/slow")}, stream);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_FALSE(whole->body_error) << *whole->body_error;
  EXPECT_EQ(body, 300000u);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1400));  // the fixture's pace

  body = 0;
  const auto held = (*client)->send({.url = peer.url("/held")}, stream);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->body_error);
  EXPECT_EQ(body, 1u);
}

TEST_F(HttpStream, ACancellationDoesNotWaitForTheNetwork) {
  ControlPlanePeer peer(dir_, {{"routes", {{"GET /never", {{"hold", true}}}}}});
  auto client = shared_http_client();
  ASSERT_TRUE(client);
  std::atomic<bool> cancel{false};
  HttpBodyStream stream;
  stream.keep_going = [&] { return !cancel.load(); };
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.store(true);
  });
  // The answer never comes: only the cancellation ends the request.
  const auto response = (*client)->send({.url = peer.url("/never")}, stream);
  EXPECT_FALSE(response);
}

TEST_F(HttpStream, AProxyRefusingTheTunnelGivesItsStatus) {
  ControlPlanePeer peer(dir_);
  auto tiny = peers::tinyproxy(dir_);
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(tiny.port)).c_str(), 1);
  reset_shared_http_client();
  auto client = shared_http_client();
  ASSERT_TRUE(client);
  const auto response = (*client)->send({.url = peer.url("/x")}, HttpBodyStream{});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().proxy_status, 407u);  // no credentials for tinyproxy
}

}  // namespace
}  // namespace kesu::launcher
