// Frame memory: counts the bytes of retained frames against a device budget and its region.
//
// A RegionBudgetInner holds the region's count as an atomic; each DeviceFrameMemoryBudget belongs
// to one region and keeps the device's count under a mutex. A FrameMemoryCharge holds some bytes
// of a device budget and gives them back when its last holder lets go:
//
//   auto region = RegionBudgetInner::create();
//   auto device = DeviceFrameMemoryBudget::create(region);
//   std::shared_ptr<const FrameMemoryCharge> charge = FrameMemoryCharge::take(device, bytes);
//   ... // shared by the packet and the retained frame; the last reset() releases the bytes
//
// Taking a charge adds its bytes to both counts, so the region's count never falls below the sum
// of its live charges. No limit is enforced here; callers that want one compare the counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kesu::device_link::frame_memory {

struct RegionBudgetInner {
  std::atomic<std::uint64_t> bytes_in_use{0};

  [[nodiscard]] static std::shared_ptr<RegionBudgetInner> create() {
    return std::make_shared<RegionBudgetInner>();
  }
};

class DeviceFrameMemoryBudget {
 public:
  explicit DeviceFrameMemoryBudget(std::shared_ptr<RegionBudgetInner> region)
      : region_(std::move(region)) {}

  [[nodiscard]] static std::shared_ptr<DeviceFrameMemoryBudget> create(
      std::shared_ptr<RegionBudgetInner> region) {
    return std::make_shared<DeviceFrameMemoryBudget>(std::move(region));
  }

  [[nodiscard]] std::uint64_t bytes_in_use() const {
    std::lock_guard lock(mutex_);
    return bytes_in_use_;
  }
  [[nodiscard]] const std::shared_ptr<RegionBudgetInner>& region() const noexcept {
    return region_;
  }

 private:
  friend class FrameMemoryCharge;

  std::shared_ptr<RegionBudgetInner> region_;
  mutable std::mutex mutex_;
  std::uint64_t bytes_in_use_ = 0;
};

class FrameMemoryCharge {
 public:
  // Adds bytes to the device's and the region's counts. Refused (empty) when either count would
  // pass 2^64 - 1.
  [[nodiscard]] static std::shared_ptr<const FrameMemoryCharge> take(
      std::shared_ptr<DeviceFrameMemoryBudget> budget, std::uint64_t bytes);

  FrameMemoryCharge(const FrameMemoryCharge&) = delete;
  FrameMemoryCharge& operator=(const FrameMemoryCharge&) = delete;
  // Gives the bytes back: the device count under its lock (saturating at 0), then the region's
  // atomic count after the lock is released.
  ~FrameMemoryCharge();

  [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
  [[nodiscard]] const std::shared_ptr<DeviceFrameMemoryBudget>& budget() const noexcept {
    return budget_;
  }

 private:
  FrameMemoryCharge(std::shared_ptr<DeviceFrameMemoryBudget> budget, std::uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}

  std::shared_ptr<DeviceFrameMemoryBudget> budget_;
  std::uint64_t bytes_;
};

}  // namespace kesu::device_link::frame_memory
