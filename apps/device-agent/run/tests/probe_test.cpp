#include <gtest/gtest.h>

#include "device-agent/run/probe.h"

namespace kesu::device_agent {
namespace {

TEST(ProbeReport, KeysInByteOrderAndTheResult) {
  ProbeStats empty;
  EXPECT_EQ(
      probe_report(empty, 5003, false),
      R"({"elapsed_ms":5003,"input_executor_initialized":false,"model_calls":0,)"
      R"("probe":"loopback_wgc_transport","result":"failed","stats":{"acknowledged_frames":0,)"
      R"("acknowledgement_ms":[],"last_capture_100ns":null,"last_dimensions":null,)"
      R"("last_pixel_sha256":null,"last_revision":null,"payload_bytes":0,"raw_rgba_bytes":0}})");

  ProbeStats some;
  some.acknowledged_frames = 2;
  some.acknowledgement_ms = {12, 9};
  some.last_capture_100ns = 77;
  some.last_dimensions = std::array<std::uint32_t, 2>{1280, 800};
  some.last_pixel_sha256 = std::string(64, 'a');
  some.last_revision = 5;
  some.payload_bytes = 1000;
  some.raw_rgba_bytes = 8192000;
  EXPECT_EQ(probe_report(some, 1, false),
            R"({"elapsed_ms":1,"input_executor_initialized":false,"model_calls":0,)"
            R"("probe":"loopback_wgc_transport","result":"transport_verified","stats":{)"
            R"("acknowledged_frames":2,"acknowledgement_ms":[12,9],"last_capture_100ns":77,)"
            R"("last_dimensions":[1280,800],"last_pixel_sha256":")" +
                std::string(64, 'a') +
                R"(","last_revision":5,"payload_bytes":1000,"raw_rgba_bytes":8192000}})");
  // Any end reason fails the probe, acknowledged frames or not.
  EXPECT_NE(probe_report(some, 1, true).find(R"("result":"failed")"), std::string::npos);
}

}  // namespace
}  // namespace kesu::device_agent
