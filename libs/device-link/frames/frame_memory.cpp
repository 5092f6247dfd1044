#include "device-link/frames/frame_memory.h"

namespace kesu::device_link::frame_memory {

std::shared_ptr<const FrameMemoryCharge> FrameMemoryCharge::take(
    std::shared_ptr<DeviceFrameMemoryBudget> budget, std::uint64_t bytes) {
  if (!budget || !budget->region_) return nullptr;
  RegionBudgetInner& region = *budget->region_;
  {
    std::lock_guard lock(budget->mutex_);
    std::uint64_t device_total = 0;
    if (__builtin_add_overflow(budget->bytes_in_use_, bytes, &device_total)) return nullptr;
    // Reserve in the region first, so that a refusal there leaves the device count untouched.
    std::uint64_t seen = region.bytes_in_use.load(std::memory_order_relaxed);
    std::uint64_t region_total = 0;
    do {
      if (__builtin_add_overflow(seen, bytes, &region_total)) return nullptr;
    } while (!region.bytes_in_use.compare_exchange_weak(seen, region_total,
                                                        std::memory_order_acq_rel));
    budget->bytes_in_use_ = device_total;
  }
  return std::shared_ptr<const FrameMemoryCharge>(new FrameMemoryCharge(std::move(budget), bytes));
}

FrameMemoryCharge::~FrameMemoryCharge() {
  if (!budget_) return;
  {
    // std::mutex has no poisoned state: the release always goes ahead.
    std::lock_guard lock(budget_->mutex_);
    budget_->bytes_in_use_ = budget_->bytes_in_use_ > bytes_ ? budget_->bytes_in_use_ - bytes_ : 0;
  }
  // The region holds at least this charge's bytes, so the subtraction cannot wrap.
  budget_->region_->bytes_in_use.fetch_sub(bytes_, std::memory_order_acq_rel);
  budget_.reset();
}

}  // namespace kesu::device_link::frame_memory
