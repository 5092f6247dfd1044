#include "device-agent/run/temporal_collections.h"

#include <vector>

namespace kesu::device_agent {

std::optional<std::string> TemporalCollections::prepare(
    const Feed& feed, const device_link::protocol::TemporalRequest& request) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [](const auto& e) { return !e.second.handle.ensure_retained(); });
  const auto& id = request.request_id;
  if (id.empty() || id.size() > kMaxRequestIdBytes || entries_.size() >= kMaxCollections ||
      entries_.contains(id))
    return "invalid_collection";
  ui::wgc_frame_source::temporal::CollectionRequest wanted;
  wanted.source_id = request.source_id;
  wanted.width = request.dimensions[0];
  wanted.height = request.dimensions[1];
  wanted.origin_x = request.global_origin[0];
  wanted.origin_y = request.global_origin[1];
  wanted.rect = request.rect;
  wanted.duration_ms = request.duration_ms;
  wanted.max_samples = request.max_samples;
  auto handle = feed.prepare(wanted);
  if (!handle) return "collection_rejected";
  entries_.emplace(id, Entry{std::move(*handle), false});
  return std::nullopt;
}

std::optional<TemporalCollections::Handle> TemporalCollections::lookup(
    std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(request_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.handle;
}

std::optional<TemporalCollections::Handle> TemporalCollections::claim(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(request_id);
  if (it == entries_.end() || it->second.claimed) return std::nullopt;
  it->second.claimed = true;
  return it->second.handle;
}

std::optional<TemporalCollections::Handle> TemporalCollections::remove(
    std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(request_id);
  if (it == entries_.end()) return std::nullopt;
  auto handle = std::move(it->second.handle);
  entries_.erase(it);
  return handle;
}

bool TemporalCollections::fire_trigger(const std::optional<Handle>& handle) {
  return handle && handle->trigger().has_value();
}

void TemporalCollections::finish_all(std::string_view reason) {
  std::vector<Handle> handles;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) handles.push_back(std::move(entry.handle));
    entries_.clear();
  }
  for (const auto& handle : handles) handle.finish(reason);
}

std::size_t TemporalCollections::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kesu::device_agent
