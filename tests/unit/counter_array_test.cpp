// Reading a counter array as PDH documents it, against a stand-in that keeps the documented
// contract: the size from a call with size 0, a too-small buffer refused (PDH_INVALID_ARGUMENT)
// or answered PDH_MORE_DATA with a size not to rely on, and instances that may be added between
// the size and the read.
#include "os/counter_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pavenor {
namespace {

constexpr uint32_t kInvalidData = 0xC0000BC6;

struct FakeArray {
  size_t items = 2;  // 16 bytes each
  bool tooSmallIsMore = false;
  int growAfterSizing = 0;  // how many sizing calls are followed by new instances
  uint32_t failWith = 0;    // every call answers this status when set
  std::vector<std::pair<uint32_t, bool>> calls;  // size given, buffer given

  size_t need() const { return items * 16; }

  uint32_t operator()(uint32_t& bytes, uint32_t& count, uint64_t* buffer) {
    calls.emplace_back(bytes, buffer != nullptr);
    if (failWith) return failWith;
    if (items == 0) {
      bytes = 0;
      count = 0;
      return 0;
    }
    if (bytes == 0) {
      bytes = static_cast<uint32_t>(need());
      count = static_cast<uint32_t>(items);
      if (growAfterSizing > 0) {  // a collection on another thread adds instances
        --growAfterSizing;
        items += 6;
      }
      return kPdhMoreData;
    }
    if (!buffer || bytes < need()) return tooSmallIsMore ? kPdhMoreData : kPdhInvalidArgument;
    bytes = static_cast<uint32_t>(need());
    count = static_cast<uint32_t>(items);
    for (size_t i = 0; i < items * 2; ++i) buffer[i] = i;
    return 0;
  }
};

TEST(CounterArray, SizedFirstAtEveryReadingAsTheInstancesGrow) {
  for (const bool more : {false, true}) {
    FakeArray pdh;
    pdh.tooSmallIsMore = more;
    std::vector<uint64_t> storage;
    uint32_t count = 99;
    ASSERT_EQ(readCounterArray(storage, count, pdh), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(pdh.calls, (std::vector<std::pair<uint32_t, bool>>{{0, false}, {32, true}}));
    // From 2 to 8 instances: a buffer kept from the last reading is too small, so the size is
    // asked for again rather than trusted.
    pdh.items = 8;
    pdh.calls.clear();
    ASSERT_EQ(readCounterArray(storage, count, pdh), 0u) << more;
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(pdh.calls, (std::vector<std::pair<uint32_t, bool>>{{0, false}, {128, true}}));
    EXPECT_EQ(storage.size(), 16u);
    EXPECT_EQ(storage[15], 15u);
  }
}

TEST(CounterArray, InstancesAddedBetweenSizeAndReadAreSizedAgainAFewTimes) {
  for (const bool more : {false, true}) {
    FakeArray pdh;
    pdh.tooSmallIsMore = more;
    pdh.growAfterSizing = kCounterArrayAttempts - 1;
    std::vector<uint64_t> storage;
    uint32_t count = 0;
    ASSERT_EQ(readCounterArray(storage, count, pdh), 0u) << more;
    EXPECT_EQ(count, 2u + 6u * (kCounterArrayAttempts - 1));
    EXPECT_EQ(pdh.calls.size(), 2u * kCounterArrayAttempts);

    // Never settling: the last too-small answer is the error.
    FakeArray restless;
    restless.tooSmallIsMore = more;
    restless.growAfterSizing = 1000;
    EXPECT_EQ(readCounterArray(storage, count, restless),
              more ? kPdhMoreData : kPdhInvalidArgument);
    EXPECT_EQ(restless.calls.size(), 2u * kCounterArrayAttempts);
  }
}

TEST(CounterArray, OtherAnswersEndTheReading) {
  std::vector<uint64_t> storage;
  uint32_t count = 5;
  FakeArray empty;
  empty.items = 0;
  EXPECT_EQ(readCounterArray(storage, count, empty), 0u);  // no instance at all
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(empty.calls.size(), 1u);

  FakeArray failing;
  failing.failWith = kInvalidData;
  EXPECT_EQ(readCounterArray(storage, count, failing), kInvalidData);
  EXPECT_EQ(failing.calls.size(), 1u);
}

}  // namespace
}  // namespace pavenor
