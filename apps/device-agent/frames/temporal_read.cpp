#include "device-agent/frames/temporal_read.h"

#include "device-agent/frames/frame_packet.h"

namespace kesu::device_agent::frames {

void run_temporal_read(TemporalReadInputs in) {
  using Client = device_link::protocol::ControlClientMessage;
  auto fail = [&](const char* code) {
    (void)in.results.blocking_send(Client{Client::TemporalFailed{in.request_id, code}});
  };
  auto snapshot = in.collection.wait();
  if (!snapshot) return fail("collection_unavailable");
  std::uint64_t index = 0;
  for (const auto& sample : snapshot->samples) {
    if (!in.collections->lookup(in.request_id)) return fail("collection_cancelled");
    auto packet = build_frame_packet(sample, in.identity, std::nullopt, /*rgb_frames=*/false);
    if (!packet) return fail("sample_encode_failed");
    // A sample is never a delta base: it keeps neither pixels nor a memory charge.
    packet->rgba.reset();
    packet->memory_charge.reset();
    FrameClientMessage message{FrameClientMessage::TemporalSample{
        in.request_id, index++, std::make_shared<const frame::FramePacket>(std::move(*packet))}};
    if (!in.temporal.blocking_send(std::move(message))) return;  // the frame worker has gone
  }
  TemporalEndMetadata end{in.request_id,
                          snapshot->samples.size(),
                          snapshot->requested_start_100ns,
                          snapshot->requested_end_100ns,
                          snapshot->eligible_frames,
                          snapshot->unsampled_frames,
                          snapshot->pre_window_frames,
                          snapshot->wgc_pending_discards,
                          snapshot->stop_reason};
  (void)in.temporal.blocking_send(
      FrameClientMessage{FrameClientMessage::TemporalEnd{std::move(end)}});
}

}  // namespace kesu::device_agent::frames
