// The temporal captures the service has prepared on this run, by request id (at most four), each
// with whether a read has claimed it. The run loop prepares, triggers, claims and cancels them;
// the input worker triggers them at the input boundary; the temporal read jobs finish them.
//
//   auto code = collections.prepare(feed, request);   // none: prepared; else the failure code
//   if (collections.fire_trigger(collections.lookup(id))) reply_triggered();
//   collections.finish_all("device_link_lost");
//
// Every operation takes the map's lock for its own short duration; a collection's own work runs
// after the lock is released.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "device-link/protocol/temporal.h"
#include "ui/capture/temporal.h"

namespace kesu::device_agent {

class TemporalCollections {
 public:
  using Handle = ui::wgc_frame_source::temporal::TemporalCaptureHandle;
  using Feed = ui::wgc_frame_source::temporal::TemporalCaptureFeed;

  static constexpr std::size_t kMaxCollections = 4;
  static constexpr std::size_t kMaxRequestIdBytes = 128;

  // Prunes expired collections, then prepares the request on the feed: none when prepared,
  // "invalid_collection" (bad or known id, four already open) or "collection_rejected" (the
  // capture refused it).
  [[nodiscard]] std::optional<std::string> prepare(
      const Feed& feed, const device_link::protocol::TemporalRequest& request);
  [[nodiscard]] std::optional<Handle> lookup(std::string_view request_id);
  // The handle of a collection no read has claimed yet, now claimed.
  [[nodiscard]] std::optional<Handle> claim(std::string_view request_id);
  [[nodiscard]] std::optional<Handle> remove(std::string_view request_id);
  // True only when a handle was given and its trigger succeeded.
  [[nodiscard]] static bool fire_trigger(const std::optional<Handle>& handle);
  // Finishes every collection with `reason` and forgets them all.
  void finish_all(std::string_view reason);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    Handle handle;
    bool claimed = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kesu::device_agent
