#include "device-link/frames/frame_memory.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kesu::device_link::frame_memory {
namespace {

TEST(FrameMemory, ChargeCountsOnDeviceAndRegionUntilItsLastHolderLetsGo) {
  auto region = RegionBudgetInner::create();
  auto a = DeviceFrameMemoryBudget::create(region);
  auto b = DeviceFrameMemoryBudget::create(region);
  auto c1 = FrameMemoryCharge::take(a, 100);
  auto c2 = FrameMemoryCharge::take(b, 40);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(a->bytes_in_use(), 100u);
  EXPECT_EQ(b->bytes_in_use(), 40u);
  EXPECT_EQ(region->bytes_in_use.load(), 140u);

  auto holder = c1;  // a packet and a retained frame share one charge
  c1.reset();
  EXPECT_EQ(a->bytes_in_use(), 100u);
  holder.reset();
  EXPECT_EQ(a->bytes_in_use(), 0u);
  EXPECT_EQ(region->bytes_in_use.load(), 40u);

  // The charge keeps its budget and region alive after their other owners are gone.
  std::weak_ptr<DeviceFrameMemoryBudget> weak_b = b;
  b.reset();
  region.reset();
  EXPECT_FALSE(weak_b.expired());
  c2.reset();
  EXPECT_TRUE(weak_b.expired());
}

TEST(FrameMemory, RefusesAChargeThatWouldOverflowACount) {
  auto region = RegionBudgetInner::create();
  auto device = DeviceFrameMemoryBudget::create(region);
  auto big = FrameMemoryCharge::take(device, UINT64_MAX - 5);
  ASSERT_TRUE(big);
  EXPECT_FALSE(FrameMemoryCharge::take(device, 6));
  EXPECT_EQ(device->bytes_in_use(), UINT64_MAX - 5);
  auto other = DeviceFrameMemoryBudget::create(region);
  EXPECT_FALSE(FrameMemoryCharge::take(other, 6));  // the region would overflow
  EXPECT_EQ(other->bytes_in_use(), 0u);
  EXPECT_TRUE(FrameMemoryCharge::take(other, 5));
  EXPECT_FALSE(FrameMemoryCharge::take(nullptr, 1));
}

TEST(FrameMemory, ReleasesFromManyThreadsBalance) {
  auto region = RegionBudgetInner::create();
  std::vector<std::shared_ptr<DeviceFrameMemoryBudget>> devices;
  for (int i = 0; i < 4; ++i) devices.push_back(DeviceFrameMemoryBudget::create(region));
  std::vector<std::shared_ptr<const FrameMemoryCharge>> charges;
  for (int i = 0; i < 400; ++i) charges.push_back(FrameMemoryCharge::take(devices[i % 4], 1000 + i));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&charges, t] {
      for (std::size_t i = t; i < charges.size(); i += 4) charges[i].reset();
    });
  }
  threads.clear();
  for (const auto& d : devices) EXPECT_EQ(d->bytes_in_use(), 0u);
  EXPECT_EQ(region->bytes_in_use.load(), 0u);
}

}  // namespace
}  // namespace kesu::device_link::frame_memory
