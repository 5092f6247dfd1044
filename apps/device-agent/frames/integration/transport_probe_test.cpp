// The transport probe end to end: kesu-device-agent streams frames over two frame lanes to the
// loopback service peer (tools/peers/service, Node), which checks every chunk and payload and
// saves every keyframe; the PNGs are decoded here with libpng and their RGBA digests compared
// with the frames' rgba_sha256.
#include "base/testing/tree.h"
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/sha256.h"
#include "device-link/frames/tests/png_decode.h"
#include "net/integration/peers.h"

namespace kesu::device_agent::frames {
namespace {

namespace fs = std::filesystem;
using peers::read_text;
using peers::source_path;

std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

TEST(TransportProbe, FramesOverTwoLanesReachTheServiceIntact) {
  if (!fs::exists(source_path("tools/peers/node_modules/ws")))
    GTEST_SKIP() << "npm ws not installed (scripts/install-deps)";
  peers::TempDir dir;
  const auto saved = dir.path / "saved";
  fs::create_directories(saved);
  std::ofstream(dir.path / "scenario.json")
      << R"({"fence":7,"welcome":{"frame_lanes":2,"rgb_frames":true,"frames_held":false}})";
  auto display =
      nlohmann::json::parse(read_text(source_path("libs/platform/sim/scenarios/animated.json")));
  display["socket"] = (dir.path / "sim.sock").string();
  std::ofstream(dir.path / "display.json") << display.dump();

  peers::Child peer({"node", source_path("tools/peers/service/service.mjs"), "--port", "0",
                     "--scenario", (dir.path / "scenario.json").string(), "--log",
                     (dir.path / "peer.log").string(), "--save", saved.string()},
                    dir.path / "peer.out");
  ASSERT_TRUE(peer.wait_for_log("listening ")) << peer.log();
  const auto out = peer.log();
  const auto port = std::stoi(out.substr(out.find("listening ") + 10));
  std::ofstream(dir.path / "loop.json")
      << R"({"endpoint":"http://127.0.0.1:)" << port << R"(","tenant_id":"t1","device_id":"d1"})";

  const std::string command =
      "cd " + quoted(dir.path) +
      " && env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy" +
      " -u ALL_PROXY -u all_proxy HOME=" + quoted(dir.path) + " KESU_DEVICE_TOKEN=tok" +
      " KESU_PLATFORM_SIM=" + quoted(dir.path / "display.json") + " " +
      quoted(fs::path(kesu::testing::bin_path("kesu-device-agent"))) +
      " --config loop.json --allow-loopback-development --transport-probe --probe-seconds 5" +
      " </dev/null >stdout 2>stderr";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(dir.path / "stderr");
  EXPECT_EQ(read_text(dir.path / "stderr"),
            "device-agent connected; local commands: pause, resume, stop\n");

  // One line, compact, keys ascending at every level (nlohmann keeps objects sorted).
  const auto stdout_text = read_text(dir.path / "stdout");
  ASSERT_TRUE(stdout_text.ends_with("\n"));
  const auto line = stdout_text.substr(0, stdout_text.size() - 1);
  ASSERT_EQ(line.find('\n'), std::string::npos);
  const auto report = nlohmann::json::parse(line);
  EXPECT_EQ(report.dump(), line);
  EXPECT_EQ(report["result"], "transport_verified");
  EXPECT_EQ(report["probe"], "loopback_wgc_transport");
  EXPECT_EQ(report["model_calls"], 0);
  EXPECT_EQ(report["input_executor_initialized"], false);
  const auto& stats = report["stats"];
  const auto acknowledged = stats["acknowledged_frames"].get<std::uint64_t>();
  EXPECT_GT(acknowledged, 1u);
  EXPECT_EQ(stats["acknowledgement_ms"].size(), acknowledged);
  EXPECT_EQ(stats["last_dimensions"], nlohmann::json::parse("[1280,800]"));
  EXPECT_EQ(stats["raw_rgba_bytes"].get<std::uint64_t>(), acknowledged * 1280 * 800 * 4);
  EXPECT_TRUE(stats["last_revision"].is_number());
  EXPECT_GE(report["elapsed_ms"].get<std::uint64_t>(), 5000u);

  std::set<std::string> lanes;
  int payloads = 0, keyframes = 0;
  for (const auto& e : json_lines(dir.path / "peer.log")) {
    const auto event = e.value("event", "");
    EXPECT_NE(event, "violation") << e.dump();
    if (event == "connection" && e["channel"] == "lanes") lanes.insert(e["query"]);
    if (event == "payload") {
      ++payloads;
      EXPECT_TRUE(e["ok"].get<bool>()) << e.dump();
    }
    if (event != "keyframe") continue;
    ++keyframes;
    const auto png = read_text(e["file"].get<std::string>());
    auto decoded = device_link::testing::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(decoded) << e.dump();
    ASSERT_EQ(decoded->channels, 3) << "opaque frames go as RGB";
    std::vector<std::uint8_t> rgba;
    rgba.reserve(decoded->pixels.size() / 3 * 4);
    for (std::size_t i = 0; i < decoded->pixels.size(); i += 3)
      rgba.insert(rgba.end(),
                  {decoded->pixels[i], decoded->pixels[i + 1], decoded->pixels[i + 2], 255});
    EXPECT_EQ(base::sha256::hex(rgba), e["rgba_sha256"].get<std::string>()) << e.dump();
  }
  EXPECT_EQ(lanes, (std::set<std::string>{"lane=1", "lane=2"}));
  EXPECT_GT(payloads, 1);
  EXPECT_GE(keyframes, 1);
}

}  // namespace
}  // namespace kesu::device_agent::frames
