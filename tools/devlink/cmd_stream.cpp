#include <chrono>
#include <iostream>

#include "commands.h"
#include "ui/capture/mailbox.h"
#include "ui/capture/reconfig_watcher.h"
#include "ui/capture/stream_session.h"
#include "ui/capture/topology.h"

namespace kesu::devlink {

// devlink stream SECONDS: builds one stream for a fresh topology with the reconfiguration
// watcher running, prints its source key, then one line per take from the mailbox for SECONDS:
// "frame T" (presentation time in 100 ns), "unavailable TEXT", "stopped TEXT",
// "rebuild_requested"; last "frames_discarded N". A failed build prints its text (exit 1).
int cmd_stream(Args args) {
  if (args.size() != 1) return usage("stream SECONDS");
  auto seconds = parse_u64(args[0]);
  if (!seconds || *seconds > 86'400) return fail("SECONDS must be a whole number from 0 to 86400");
  namespace wfs = ui::wgc_frame_source;
  using ui::capture_common::CurrentFrameMailbox;

  auto mailbox = std::make_shared<CurrentFrameMailbox>();
  auto slot = ui::capture_common::register_active_capture(mailbox);
  auto watcher = wfs::DisplayReconfigWatcher::start(mailbox);
  if (!watcher) {
    std::cout << watcher.error() << '\n';
    return 1;
  }
  auto topology = wfs::build_display_topology();
  if (!topology) {
    std::cout << topology.error() << '\n';
    return 1;
  }
  wfs::publish_display_topology(*topology);
  auto built = wfs::build_stream(*topology, mailbox);
  if (!built) {
    std::cout << built.error() << '\n';
    return 1;
  }
  std::optional<wfs::StreamRuntime> stream(std::move(*built));
  std::cout << *stream->source_key() << std::endl;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  std::uint64_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = mailbox->wait_outcome_and_take(deadline, seen);
    auto* taken = std::get_if<CurrentFrameMailbox::Taken>(&r);
    if (!taken) break;
    if (taken->sample) {
      std::visit(
          [](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, wfs::FrameOutcome::Frame>) {
              std::cout << "frame " << v.presentation_100ns << '\n';
            } else if constexpr (std::is_same_v<V, wfs::FrameOutcome::FrameUnavailable>) {
              std::cout << "unavailable " << v.reason << '\n';
            } else {
              std::cout << "stopped " << v.reason << '\n';
            }
          },
          taken->sample->value);
    }
    if (taken->rebuild_requested) std::cout << "rebuild_requested\n";
    std::cout.flush();
  }
  stream.reset();
  watcher->stop();
  mailbox->close();
  std::cout << "frames_discarded " << wfs::frames_discarded() << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
