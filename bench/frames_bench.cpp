// The device agent's frame path against references doing the same work in the same run:
//   frame message: PNG bytes turned into Base64 as the packet builder does and the inline
//     "frame" message written around that text, vs OpenSSL's EVP_EncodeBlock of the same bytes
//     plus one memcpy of its output (goal: at most 1.2x);
//   lane throughput: a 16 MiB payload over N = 1, 2, 4 frame lanes to an acknowledging Beast
//     server in this process, vs one plain Beast WebSocket stream carrying the same payload in
//     65,549-byte messages (each acknowledged) to the same server (goal: N = 2 at least 0.8x);
//   peak memory: two 8192x2048 frames (64 MiB of RGBA each) in flight with both bases, the
//     retained store and one inline message, peak RSS above the start against the sum of the
//     buffers that live at once (goal: at most 1.25x).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "base/async/select.h"
#include "base/base64.h"
#include "device-agent/frames/frame_messages.h"
#include "device-agent/frames/frame_packet.h"
#include "device-agent/frames/lanes.h"
#include "device-agent/frames/tests/lane_server.h"
#include "device-agent/link/device_channel.h"
#include "device-link/frames/tests/png_decode.h"

namespace {

using namespace kesu;
using namespace kesu::device_agent::frames;
namespace async = base::async;
using LaneServer = testing::LaneServer;

// --- frame message ---------------------------------------------------------------------------

// Stand-ins for PNG bytes: deflate output is close to random.
const std::vector<std::uint8_t>& png_bytes(std::size_t n) {
  static std::map<std::size_t, std::vector<std::uint8_t>> cache;
  auto& b = cache[n];
  if (b.empty()) b = device_link::testing::random_bytes(n, 7);
  return b;
}

SharedPacket keyframe_packet(std::string base64) {
  frame::FramePacket p;
  p.identity = {"tenant",          "device",    "0123456789abcdef0123456789abcdef",
                "sck:1:display=1", 42,          "fedcba9876543210fedcba9876543210",
                1'700'000'000'000, 123'456'789, 0};
  p.width = 3840;
  p.height = 2160;
  p.rgba_sha256 = std::string(64, 'a');
  p.encoding.value = frame::FrameEncoding::Keyframe{std::move(base64)};
  return std::make_shared<const frame::FramePacket>(std::move(p));
}

// Both sides allocate texts of megabytes in every iteration. Blocks of that size come from
// mmap or are trimmed back to the system by default, and the page faults that follow would
// weigh more than the work compared: the heap keeps them instead.
void keep_large_blocks() {
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// The reference's work for one text: OpenSSL's Base64 of the bytes, then one copy of it.
void reference_message(std::span<const std::uint8_t> png) {
  const std::size_t n = base::base64::standard_length(png.size());
  std::string encoded(n + 1, '\0');  // EVP_EncodeBlock writes a terminating NUL
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), png.data(),
                  static_cast<int>(png.size()));
  std::string message(n, '\0');
  std::memcpy(message.data(), encoded.data(), n);
  benchmark::DoNotOptimize(message.data());
}

// The reference's time for one text, the median of a few runs.
double reference_seconds(std::span<const std::uint8_t> png) {
  std::vector<double> runs;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    reference_message(png);
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(runs.begin(), runs.begin() + 4, runs.end());
  return runs[4];
}

void BM_FrameMessage_Ours(benchmark::State& state) {
  keep_large_blocks();
  const auto& png = png_bytes(static_cast<std::size_t>(state.range(0)) << 20);
  const double reference = reference_seconds(png);
  std::size_t size = 0;
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto packet = keyframe_packet(base::base64::encode_standard(png));
    auto text = serialize_frame_message({FrameClientMessage::Frame{std::move(packet)}});
    if (!text) state.SkipWithError("serialisation failed");
    size = text->size();
    benchmark::DoNotOptimize(text->data());
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
  state.counters["message_bytes"] = static_cast<double>(size);
  std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
  state.counters["x_reference"] = runs[runs.size() / 2] / reference;
}

void BM_FrameMessage_EncodeBlockMemcpy(benchmark::State& state) {
  keep_large_blocks();
  const auto& png = png_bytes(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) reference_message(png);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}

// --- lane throughput ---------------------------------------------------------------------------

constexpr std::uint64_t kFence = 7;
constexpr std::size_t kPayload = 16u << 20;

LaneServer& acknowledging_server() {
  static LaneServer server(testing::welcome_for_lanes(kFence, 4), [](LaneServer::Session& s) {
    while (auto m = s.read()) s.send_binary(testing::ack_of(m->data));
  });
  return server;
}

const std::vector<std::uint8_t>& payload() {
  static const auto p = device_link::testing::random_bytes(kPayload, 3);
  return p;
}

device_link::protocol::Hello hello() {
  return device_link::protocol::Hello::for_session({"t", "d", "sess", "clock"},
                                                   device_link::protocol::DeviceStartKind::user);
}

// N lane tasks of one link, connected to the server.
struct LaneRig {
  explicit LaneRig(std::uint16_t n) : rt(*async::Runtime::create({.worker_threads = 2})) {
    auto settings = std::make_shared<LaneSettings>();
    settings->endpoint = acknowledging_server().endpoint();
    settings->allow_loopback_development = true;
    settings->token = std::make_shared<const device_link::SecretToken>(
        *device_link::SecretToken::create(std::string("tok")));
    settings->hello = hello();
    settings->fence = kFence;
    settings->lane_count = 4;
    auto [tx, rx] = async::unbounded_channel<LaneEvent>();
    events.emplace(std::move(rx));
    for (std::uint16_t lane = 1; lane <= n; ++lane) {
      auto [ctx, crx] = async::unbounded_channel<std::string>();
      commands.push_back(std::move(ctx));
      LaneTaskInputs in{lane, settings,       shared,
                        tx,   std::move(crx), network::subscribe_network_changes(nullptr)};
      (void)rt->spawn(frame_lane_task(*rt, std::move(in)));
    }
    connected = completed(n, true);
  }
  ~LaneRig() {
    shared->queue.close();
    commands.clear();
    rt->shutdown();
  }

  // Waits for `n` events of one kind (Connected, or ChunkCompleted); false after 30 s.
  bool completed(std::size_t n, bool connections) {
    auto r = rt->block_on(
        [](async::Receiver<LaneEvent>& rx, std::size_t want, bool conn) -> asio::awaitable<bool> {
          auto ex = co_await asio::this_coro::executor;
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          for (std::size_t got = 0; got < want;) {
            auto wait = async::select(rx.recv(), async::sleep_until(ex, end));
            auto which = co_await std::move(wait);
            if (which.index() == 1 || !std::get<0>(which)) co_return false;
            const auto& kind = std::get<0>(which)->kind;
            if (conn ? std::holds_alternative<LaneEvent::Connected>(kind)
                     : std::holds_alternative<LaneEvent::ChunkCompleted>(kind))
              ++got;
          }
          co_return true;
        }(*events, n, connections));
    return r && *r;
  }

  std::unique_ptr<async::Runtime> rt;
  std::shared_ptr<LaneShared> shared = std::make_shared<LaneShared>();
  std::optional<async::Receiver<LaneEvent>> events;
  std::vector<async::UnboundedSender<std::string>> commands;
  bool connected = false;
};

// One plain Beast WebSocket stream to the same server, each message acknowledged before the
// next is sent, as on one lane.
class PlainStream {
 public:
  PlainStream() : ws_(io_) {
    boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"),
                                      acknowledging_server().port());
    ws_.next_layer().connect(to);
    ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    // The lane's write buffer: with Beast's 4 KiB default every chunk would go out masked in
    // sixteen frames, and the lanes would be measured against a handicapped stream.
    ws_.write_buffer_bytes(device_agent::link::kSocketBufferBytes);
    ws_.handshake("127.0.0.1", "/v1/device/frames?lane=1");
    ws_.write(boost::asio::buffer(*device_link::protocol::encode_hello(hello())));
    ws_.read(buffer_);  // the Welcome
    ws_.binary(true);
  }
  ~PlainStream() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

  void send(std::uint64_t sequence, std::span<const std::uint8_t> p) {
    for (std::size_t at = 0, index = 0; at < p.size(); at += kChunkBytes, ++index) {
      const auto n = std::min(kChunkBytes, p.size() - at);
      message_.assign(chunk_ack(sequence, static_cast<std::uint32_t>(index)));
      message_[0] = static_cast<char>(kChunkTag);
      message_.append(reinterpret_cast<const char*>(p.data() + at), n);
      ws_.write(boost::asio::buffer(message_));
      buffer_.clear();
      ws_.read(buffer_);  // its acknowledgement
    }
  }

  // Bytes per second over a few payloads.
  double rate() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) send(static_cast<std::uint64_t>(i) + 1, payload());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return 4.0 * kPayload / took.count();
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::string message_;
};

void BM_LaneThroughput_Lanes(benchmark::State& state) {
  // The reference right before, in the same process: the ratio below.
  const double plain = PlainStream().rate();
  LaneRig rig(static_cast<std::uint16_t>(state.range(0)));
  if (!rig.connected) return state.SkipWithError("the lanes did not connect");
  std::uint64_t sequence = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto chunks = cut_into_chunks(++sequence, payload());
    const auto n = chunks.size();
    (void)rig.shared->queue.push(std::move(chunks));
    if (!rig.completed(n, false)) return state.SkipWithError("chunks were not acknowledged");
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.counters["x_plain_stream"] =
      static_cast<double>(state.iterations()) * kPayload / took.count() / plain;
}

void BM_LaneThroughput_PlainStream(benchmark::State& state) {
  PlainStream plain;
  std::uint64_t sequence = 0;
  for (auto _ : state) plain.send(++sequence, payload());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// --- peak memory at 8192 pixels wide -----------------------------------------------------------

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  return 0;
}

// A capture as the capture layer hands it over: its own RGBA buffer, filled once from `screen`.
ui::capture_types::CurrentPrimaryScreenCapture capture(std::uint32_t w, std::uint32_t h,
                                                       std::uint64_t revision,
                                                       std::span<const std::uint8_t> screen) {
  namespace ct = ui::capture_types;
  ct::CurrentPrimaryScreenCapture c;
  c.revision = revision;
  c.captured_at_unix_ms = 1'700'000'000'000;
  c.width = w;
  c.height = h;
  auto rgba = *ct::Bytes::try_uninitialized(screen.size());
  std::memcpy(rgba.data(), screen.data(), screen.size());
  c.pixels = ct::shared_bytes(std::move(rgba));
  c.observation = ct::WindowObservation{ct::shared_text("unknown"), ct::shared_text("sck:1"),
                                        static_cast<std::int64_t>(revision), 0};
  return c;
}

void BM_PeakMemory_TwoFramesInFlight(benchmark::State& state) {
  constexpr std::uint32_t kW = 8192, kH = 2048;
  const device_link::SessionIdentity id{"t", "d", "s", "c"};
  // 8192x8192 is four times the RGBA limit: refused before any encoding.
  {
    const std::uint8_t pixel[4] = {};
    auto huge = capture(1, 1, 1, pixel);
    huge.width = huge.height = 8192;
    huge.pixels = ui::capture_types::shared_bytes(
        *ui::capture_types::Bytes::try_uninitialized(std::size_t{8192} * 8192 * 4));
    auto refused = build_frame_packet(std::move(huge), id, std::nullopt, true);
    if (refused || refused.error() != "frame_encode_failed")
      return state.SkipWithError("8192x8192 was not refused");
  }
  // Two screens whose photo areas differ: the second frame is a delta against the first.
  const auto screen_a = device_link::testing::screen_like_rgba(kW, kH, 1);
  const auto screen_b = device_link::testing::screen_like_rgba(kW, kH, 2);
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from now
    const std::uint64_t start = status_kib("VmRSS:");

    auto a = capture(kW, kH, 1, screen_a);
    auto b = capture(kW, kH, 2, screen_b);
    RetainedFrameStore store;
    auto first = build_frame_packet(a, id, std::nullopt, true);
    if (!first) return state.SkipWithError(first.error().c_str());
    auto pa = std::make_shared<const frame::FramePacket>(std::move(*first));
    auto ma = serialize_frame_message({FrameClientMessage::Frame{pa}});
    const std::size_t ma_size = ma->size();
    ma->clear();
    ma->shrink_to_fit();  // sent: the message goes, the packet stays in flight
    retain_frame(store, retained_of(*pa));
    auto second = build_frame_packet(b, id, retained_of(*pa), true);  // the photo changed: a delta
    if (!second) return state.SkipWithError(second.error().c_str());
    auto pb = std::make_shared<const frame::FramePacket>(std::move(*second));
    auto mb = serialize_frame_message({FrameClientMessage::Frame{pb}});
    retain_frame(store, retained_of(*pb));
    const std::uint64_t peak = status_kib("VmHWM:");

    auto text_of = [](const frame::FramePacket& p) {
      if (const auto* k = std::get_if<frame::FrameEncoding::Keyframe>(&p.encoding.value))
        return k->png.size();
      std::size_t n = 0;
      for (const auto& t : std::get<frame::FrameEncoding::Delta>(p.encoding.value).tiles)
        n += t.png.size();
      return n;
    };
    // What the Parts let live at once: each frame's RGBA (shared by its packet, base and the
    // store), each packet's images in flight, the message being sent.
    const double buffers = 2.0 * kW * kH * 4 + static_cast<double>(text_of(*pa) + text_of(*pb)) +
                           static_cast<double>(std::max(ma_size, mb->size()));
    const double above = static_cast<double>(peak - start) * 1024.0;
    state.counters["buffers_MiB"] = buffers / (1 << 20);
    state.counters["peak_above_start_MiB"] = above / (1 << 20);
    state.counters["ratio"] = above / buffers;
    state.counters["store_frames"] = static_cast<double>(store.frames.size());
  }
}

// Registered in this order: the memory first, in a fresh process; the frame message last, as it
// keeps large blocks in the heap.
BENCHMARK(BM_PeakMemory_TwoFramesInFlight)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaneThroughput_Lanes)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaneThroughput_PlainStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameMessage_Ours)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameMessage_EncodeBlockMemcpy)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
