#pragma once
// Values with the monotonic time of the sample they came from, oldest first, in a room of fixed
// size: a window over the last seconds of samples without an allocation per sample. When the
// room is full a new value pushes the oldest out.

#include <array>
#include <chrono>
#include <cstddef>

namespace pavenor {

template <class T, size_t N>
class TimedRing {
 public:
  struct Entry {
    std::chrono::nanoseconds At{};
    T Value{};
  };

  void push(std::chrono::nanoseconds at, const T& value) {
    if (size_ == N) dropOldest();
    entries_[(first_ + size_) % N] = Entry{at, value};
    ++size_;
  }
  // Drops every entry taken at or before `cutoff`.
  void keepAfter(std::chrono::nanoseconds cutoff) {
    while (size_ > 0 && entries_[first_].At <= cutoff) dropOldest();
  }
  void clear() { first_ = size_ = 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The i-th oldest entry.
  const Entry& operator[](size_t i) const { return entries_[(first_ + i) % N]; }

 private:
  void dropOldest() {
    first_ = (first_ + 1) % N;
    --size_;
  }

  std::array<Entry, N> entries_{};
  size_t first_ = 0;
  size_t size_ = 0;
};

}  // namespace pavenor
