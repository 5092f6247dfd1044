// The temporal read job: answers the service's "temporal_read" of a claimed collection. On the
// blocking pool it waits until the collection has finished, turns every sample into a keyframe
// (RGBA PNG) and hands one "temporal_sample" per sample and a closing "temporal_end" to the frame
// worker through the link's temporal channel (capacity 1, so the job paces itself to the
// service's acknowledgements). When it cannot deliver it reports "temporal_failed" on the
// control channel instead: "collection_unavailable", "collection_cancelled" or
// "sample_encode_failed". A frame worker that has gone ends the job silently.
//
//   runtime.spawn_blocking([in = std::move(inputs)]() mutable {
//     run_temporal_read(std::move(in));
//     return true;
//   });
#pragma once

#include <memory>
#include <string>

#include "base/async/channel.h"
#include "device-agent/frames/frame_messages.h"
#include "device-agent/run/temporal_collections.h"
#include "device-link/device_link.h"
#include "device-link/protocol/control_client.h"

namespace kesu::device_agent::frames {

struct TemporalReadInputs {
  std::string request_id;
  TemporalCollections::Handle collection;
  device_link::SessionIdentity identity;
  base::async::Sender<FrameClientMessage> temporal;                          // to the frame worker
  base::async::Sender<device_link::protocol::ControlClientMessage> results;  // "temporal_failed"
  std::shared_ptr<TemporalCollections> collections;  // a request no longer there is cancelled
};

// Blocking; holds the collection's samples (and their memory) until it ends.
void run_temporal_read(TemporalReadInputs in);

}  // namespace kesu::device_agent::frames
