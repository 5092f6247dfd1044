#include "device-agent/run/probe.h"

#include <nlohmann/json.hpp>

namespace kesu::device_agent {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string probe_report(const ProbeStats& stats, std::uint64_t elapsed_ms, bool has_end_reason) {
  // nlohmann::json keeps object keys in byte order.
  nlohmann::json s = nlohmann::json::object();
  s["acknowledged_frames"] = stats.acknowledged_frames;
  s["acknowledgement_ms"] = stats.acknowledgement_ms;
  s["last_capture_100ns"] = or_null(stats.last_capture_100ns);
  s["last_dimensions"] = or_null(stats.last_dimensions);
  s["last_pixel_sha256"] = or_null(stats.last_pixel_sha256);
  s["last_revision"] = or_null(stats.last_revision);
  s["payload_bytes"] = stats.payload_bytes;
  s["raw_rgba_bytes"] = stats.raw_rgba_bytes;

  nlohmann::json report = nlohmann::json::object();
  report["elapsed_ms"] = elapsed_ms;
  report["input_executor_initialized"] = false;
  report["model_calls"] = 0;
  report["probe"] = "loopback_wgc_transport";
  report["result"] =
      !has_end_reason && stats.acknowledged_frames > 0 ? "transport_verified" : "failed";
  report["stats"] = std::move(s);
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kesu::device_agent
