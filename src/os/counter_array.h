#pragma once
// Reading a PDH counter array whose size is only known at the moment of the call. The documented
// way: ask the size with a call that gives none (size 0, no buffer; the answer is PDH_MORE_DATA
// and the size), then read into a buffer of that size. A call with a non-zero size that is too
// small may answer PDH_MORE_DATA with a size not to rely on, or, on some releases,
// PDH_INVALID_ARGUMENT; either starts again from the size.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pavenor {

inline constexpr uint32_t kPdhMoreData = 0x800007D2;
inline constexpr uint32_t kPdhInvalidArgument = 0xC0000BBD;
inline constexpr int kCounterArrayAttempts = 4;

// `call(bytes, count, buffer)` calls the array function with the size in bytes (updated by the
// call), the item count it sets and the buffer (null with size 0), and gives its status. On
// success (0) `storage` holds `count` items; otherwise the last status is given. `storage` keeps
// its memory from one reading to the next.
template <class Call>
uint32_t readCounterArray(std::vector<uint64_t>& storage, uint32_t& count, Call&& call) {
  uint32_t status = kPdhMoreData;
  for (int attempt = 0; attempt < kCounterArrayAttempts; ++attempt) {
    uint32_t bytes = 0;
    count = 0;
    status = call(bytes, count, nullptr);
    if (status == 0) {
      count = 0;  // nothing was asked for, so nothing was written
      return 0;
    }
    if (status != kPdhMoreData) return status;
    storage.resize((static_cast<size_t>(bytes) + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    bytes = static_cast<uint32_t>(storage.size() * sizeof(uint64_t));
    count = 0;
    status = call(bytes, count, storage.empty() ? nullptr : storage.data());
    if (status == 0) return 0;
    if (status != kPdhMoreData && status != kPdhInvalidArgument) return status;
  }
  return status;
}

}  // namespace pavenor
