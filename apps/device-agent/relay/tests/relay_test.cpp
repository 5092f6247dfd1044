// The relay's parts that need no provider: the stream input's byte budget, the direct-mode body
// rebuild, frames_keep on the frame store, and the link's timing against a real WebSocket
// server on a loopback port (back-off after failed connects, silence, a network change), with
// the link's time limits scaled down.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/base64.h"
#include "device-agent/relay/direct_images.h"
#include "device-agent/relay/relay_link.h"
#include "device-agent/relay/relay_session.h"
#include "device-link/frames/frame.h"
#include "device-link/frames/native_image.h"

namespace kesu::device_agent::relay {
namespace {

namespace frame = device_link::frame;
namespace native_image = device_link::native_image;
using device_link::protocol::DirectImage;
using std::chrono::milliseconds;

TEST(StreamInput, BudgetCountsBytesQueuedAndNotTaken) {
  auto rt = base::async::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(rt);
  auto [tx, input] = stream_input(kTunnelInputBudget);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.push(std::string(65'536, 'a'))) << i;
  EXPECT_FALSE(tx.push("b"));  // exactly 4 MiB queued: not one byte more
  auto taken = (*rt)->block_on([](StreamInput& in) -> asio::awaitable<std::size_t> {
    auto chunk = co_await stream_input_recv(in);
    co_return chunk ? chunk->size() : 0;
  }(input));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 65'536u);
  EXPECT_TRUE(tx.push(std::string(65'536, 'c')));
  EXPECT_FALSE(tx.push("d"));
  // Once the task has let its input go, nothing is accepted.
  { StreamInput gone = std::move(input); }
  auto [tx2, input2] = stream_input(10);
  { StreamInput gone = std::move(input2); }
  EXPECT_FALSE(tx2.push("x"));
}

// A store holding 4x4 frames with the given revisions, each filled with its revision's byte.
std::shared_ptr<RelayFrameStore> store_with(std::initializer_list<std::uint64_t> revisions) {
  auto store = std::make_shared<RelayFrameStore>();
  for (auto r : revisions) {
    auto meta = std::make_shared<frame::ValidatedFrameMetadata>();
    meta->identity.source_id = "test";
    meta->identity.revision = r;
    meta->width = 4;
    meta->height = 4;
    std::vector<std::uint8_t> pixels(64, static_cast<std::uint8_t>(r * 17));
    meta->rgba_sha256 = *frame::rgba_sha256(pixels);
    frames::retain_frame(*store, {meta, std::make_shared<const base::Bytes>(pixels), nullptr});
  }
  return store;
}

std::vector<std::uint64_t> held_revisions(RelayFrameStore& store) {
  std::lock_guard lock(store.mutex);
  std::vector<std::uint64_t> out;
  for (const auto& f : store.frames) out.push_back(f.metadata->identity.revision);
  return out;
}

TEST(FramesKeep, RemovesUnkeptFramesBelowTheLargestKept) {
  auto store = store_with({5, 7, 8, 9, 10});
  apply_frames_keep(*store, {7, 9});
  EXPECT_EQ(held_revisions(*store), (std::vector<std::uint64_t>{7, 9, 10}));
  apply_frames_keep(*store, {});
  EXPECT_EQ(held_revisions(*store), (std::vector<std::uint64_t>{7, 9, 10}));
  EXPECT_TRUE(store->pinned.empty());
}

// The PNG of frame `revision` cut 0,0,4,4 and scaled to 2x2, and its digest.
std::pair<std::string, std::string> expected_png(RelayFrameStore& store, std::uint64_t revision) {
  std::lock_guard lock(store.mutex);
  for (const auto& f : store.frames) {
    if (f.metadata->identity.revision != revision) continue;
    auto png = native_image::native_image_png_with_encoding(
        f.rgba->span(), {4, 4}, {0, 0}, {0, 0, 4, 4}, {2, 2},
        native_image::NativeImageEncoding::RgbaTriangle);
    return {"data:image/png;base64," + base::base64::encode_standard(*png),
            *frame::rgba_sha256(*png)};
  }
  return {};
}

TEST(RebuildDirectBody, PlaceholdersImagesAndTheirFailures) {
  auto store = store_with({3, 4});
  auto [text3, sha3] = expected_png(*store, 3);
  auto [text4, sha4] = expected_png(*store, 4);
  auto image = [&](std::uint32_t index, std::uint64_t revision, std::string sha) {
    DirectImage i;
    i.index = index;
    i.revision = revision;
    i.rect = {0, 0, 4, 4};
    i.sent_size = {2, 2};
    i.png_sha256 = std::move(sha);
    return i;
  };
  const auto one = std::vector{image(0, 3, sha3)};
  const auto two = std::vector{image(0, 3, sha3), image(1, 4, sha4)};
  auto mismatched_frame = one;
  mismatched_frame[0].frame_rgba_sha256 = std::string(64, '0');
  auto too_large = one;
  too_large[0].sent_size = {5, 5};
  struct Case {
    const char* name;
    std::string template_bytes;
    std::vector<DirectImage> images;
    std::string want;  // the body, or the reason code
  };
  const Case cases[] = {
      {"no images",
       R"({"a":"vaxo-image","b":"x\"vaxo-image:0"})",
       {},
       R"({"a":"vaxo-image","b":"x\"vaxo-image:0"})"},
      {"two images", R"({"m":["vaxo-image:1","vaxo-image:0"]})", two,
       "{\"m\":[\"" + text4 + "\",\"" + text3 + "\"]}"},
      {"escaped quote in a literal", R"({"k\"":"vaxo-image:0"})", one,
       "{\"k\\\"\":\"" + text3 + "\"}"},
      {"indexes out of order",
       R"(["vaxo-image:0","vaxo-image:1"])",
       {image(1, 3, sha3), image(0, 4, sha4)},
       "image_index_invalid"},
      {"twice the same image", R"(["vaxo-image:0","vaxo-image:0"])", one, "template_invalid"},
      {"leading zero", R"(["vaxo-image:00"])", one, "template_invalid"},
      {"prefix alone", R"(["vaxo-image:", "vaxo-image:0"])", one, "template_invalid"},
      {"a letter after the prefix", R"(["vaxo-image:x","vaxo-image:0"])", one, "template_invalid"},
      {"an image without placeholder", R"(["none"])", one, "template_invalid"},
      {"a placeholder without image", R"(["vaxo-image:0"])", {}, "template_invalid"},
      {"unterminated literal", R"(["vaxo-image:0)", one, "template_invalid"},
      {"a number that overflows", R"(["vaxo-image:99999999999999999999"])", one,
       "template_invalid"},
      {"frame not held", R"(["vaxo-image:0"])", {image(0, 9, sha3)}, "frame_not_held"},
      {"frame digest differs", R"(["vaxo-image:0"])", mismatched_frame, "frame_hash_mismatch"},
      {"size out of range", R"(["vaxo-image:0"])", too_large, "image_rebuild_failed"},
      {"png digest differs", R"(["vaxo-image:0"])", {image(0, 3, sha4)}, "pixel_hash_mismatch"},
  };
  for (const auto& c : cases) {
    auto body = rebuild_direct_body(c.template_bytes, c.images, *store);
    EXPECT_EQ(body ? *body : body.error(), c.want) << c.name;
  }
  // After frames_keep trimmed it, a frame is no longer there to rebuild from.
  auto trimmed = store_with({5, 7, 8, 9});
  apply_frames_keep(*trimmed, {7, 9});
  EXPECT_EQ(rebuild_direct_body(R"(["vaxo-image:0"])", {image(0, 8, sha3)}, *trimmed).error(),
            "frame_not_held");
}

// --- the link against a WebSocket server on a loopback port ---------------------------------

using Tcp = boost::asio::ip::tcp;
namespace ws = boost::beast::websocket;

// Accepts connections one after the other on its own thread and records when each came. With
// `welcome` it answers the Hello and then stays silent (never reading, so no pong either);
// without, it closes the connection at once (a failed connect for the agent).
class RelayServer {
 public:
  explicit RelayServer(bool welcome) : welcome_(welcome) {
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  ~RelayServer() {
    // A blocking accept is not woken by closing the acceptor: a last connection ends it.
    stopping_ = true;
    boost::asio::io_context io;
    Tcp::socket wake(io);
    boost::system::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<std::chrono::steady_clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::vector<std::chrono::steady_clock::time_point> welcomes() {
    std::lock_guard lock(mutex_);
    return welcomes_;
  }

 private:
  void run() {
    std::unique_ptr<ws::stream<Tcp::socket>> held;
    while (!stopping_) {
      boost::system::error_code ec;
      Tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
      if (!welcome_) continue;  // closed at once
      auto stream = std::make_unique<ws::stream<Tcp::socket>>(std::move(socket));
      stream->accept(ec);
      boost::beast::flat_buffer buffer;
      if (!ec) stream->read(buffer, ec);
      if (ec) continue;
      auto hello = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
      nlohmann::json welcome = {{"protocol_version", 4},
                                {"session_id", hello["session_id"]},
                                {"fence", 1},
                                {"apps", false}};
      stream->text(true);
      stream->write(boost::asio::buffer(welcome.dump()), ec);
      std::lock_guard lock(mutex_);
      welcomes_.push_back(std::chrono::steady_clock::now());
      held = std::move(stream);  // silent until the next connection replaces it
    }
  }

  bool welcome_;
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_{io_, Tcp::v4()};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_, welcomes_;
};

struct LinkRun {
  std::unique_ptr<base::async::Runtime> rt;
  base::async::watch::Sender<bool> shutdown;
  base::async::watch::Sender<std::uint64_t> network;
  base::async::Task<RelayLinkEnd> task;
};

LinkRun start_link(const std::string& endpoint, RelayTimings timings) {
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  auto [shutdown_tx, shutdown_rx] = base::async::watch::channel(false);
  auto [net_tx, net_rx] = base::async::watch::channel<std::uint64_t>(0);
  RelayLinkInputs in;
  in.endpoint = endpoint;
  in.allow_loopback_development = true;
  in.token = std::make_shared<const device_link::SecretToken>(
      *device_link::SecretToken::create(std::string("relay-test-token")));
  in.hello = device_link::protocol::Hello::for_session(
      {"tenant", "device", "0123456789abcdef0123456789abcdef", "clock"},
      device_link::protocol::DeviceStartKind::automatic);
  in.shutdown = std::move(shutdown_rx);
  in.network = network::NetworkGeneration{std::move(net_rx),
                                          std::make_shared<std::atomic<std::uint64_t>>(0)};
  in.frames = std::make_shared<RelayFrameStore>();
  in.timings = timings;
  auto task = (*rt)->spawn(relay_link_task(**rt, std::move(in)));
  return {std::move(*rt), std::move(shutdown_tx), std::move(net_tx), std::move(task)};
}

double ms_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST(RelayLink, ConnectFailuresBackOffDoublingUpToTheMaximum) {
  RelayServer server(/*welcome=*/false);
  RelayTimings timings;
  timings.backoff_base = milliseconds(40);  // 20-40, 40-80, ..., capped at 320-640 ms
  timings.backoff_max = milliseconds(640);
  auto run = start_link(server.endpoint(), timings);
  const double lower[] = {20, 40, 80, 160, 320, 320};
  std::vector<std::chrono::steady_clock::time_point> seen;
  for (int i = 0; i < 100 && seen.size() < 7; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    seen = server.arrivals();
  }
  run.shutdown.send_replace(true);
  EXPECT_EQ(run.task.blocking_join(), RelayLinkEnd::shutdown);
  ASSERT_GE(seen.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    const double gap = ms_between(seen[i], seen[i + 1]);
    // The wait itself lies in [lower, 2 x lower]; the connect attempt adds a little.
    EXPECT_GE(gap, lower[i] - 1) << "wait " << i;
    EXPECT_LE(gap, 2 * lower[i] + 300) << "wait " << i;
  }
}

TEST(RelayLink, SilenceEndsTheSessionBetweenTheLimitAndOneTickLater) {
  RelayServer server(/*welcome=*/true);
  RelayTimings timings;
  timings.heartbeat_interval = milliseconds(200);
  timings.silence_limit = milliseconds(560);
  timings.backoff_base = milliseconds(20);  // first wait after a session: 10-20 ms
  auto run = start_link(server.endpoint(), timings);
  for (int i = 0; i < 1500 && server.arrivals().size() < 2; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  run.shutdown.send_replace(true);
  EXPECT_EQ(run.task.blocking_join(), RelayLinkEnd::shutdown);
  auto welcomes = server.welcomes();
  auto arrivals = server.arrivals();
  ASSERT_GE(welcomes.size(), 1u);
  ASSERT_GE(arrivals.size(), 2u);
  const double gap = ms_between(welcomes[0], arrivals[1]);
  // Not before the limit (the tick at 600 ms ends it, then a 10-20 ms wait); after it, the end
  // is kept with room for a loaded machine, far below the 30 s a session would last unwatched.
  EXPECT_GE(gap, 560 + 10 - 1);
  EXPECT_LE(gap, 760 + 20 + 10'000);
}

TEST(RelayLink, NetworkChangePingsAndReconnectsAtOnceWhenUnanswered) {
  RelayServer server(/*welcome=*/true);
  RelayTimings timings;
  timings.silence_limit = std::chrono::seconds(30);
  timings.network_check_wait = milliseconds(200);
  timings.backoff_base = std::chrono::seconds(60);  // a back-off would show: 30 s at least
  auto run = start_link(server.endpoint(), timings);
  for (int i = 0; i < 1500 && server.welcomes().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(100));
  const auto changed = std::chrono::steady_clock::now();
  run.network.send_replace(1);
  for (int i = 0; i < 1500 && server.arrivals().size() < 2; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  run.shutdown.send_replace(true);
  EXPECT_EQ(run.task.blocking_join(), RelayLinkEnd::shutdown);
  auto arrivals = server.arrivals();
  ASSERT_GE(arrivals.size(), 2u);
  const double gap = ms_between(changed, arrivals[1]);
  EXPECT_GE(gap, 200 - 1);
  // No back-off wait: that would be 30 s at least. The room above 200 ms is for a loaded machine.
  EXPECT_LE(gap, 200 + 10'000);
}

}  // namespace
}  // namespace kesu::device_agent::relay
