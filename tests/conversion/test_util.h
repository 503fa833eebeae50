// Buffers with guard bytes and seeded pictures for the conversion tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace convtest {

constexpr uint8_t kGuard = 0xA5;

// A block of memory filled with the guard byte, with an aligned origin and
// room on both sides: writing outside [begin, begin + size) shows up as a
// changed guard byte.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size, size_t misalign = 0, size_t margin = 64)
      : size_(size), margin_(margin), storage_(size + 2 * margin + 64 + misalign, kGuard) {
    uintptr_t p = reinterpret_cast<uintptr_t>(storage_.data()) + margin;
    p = (p + 63) & ~uintptr_t{63};
    begin_ = reinterpret_cast<uint8_t*>(p) + misalign;
  }
  uint8_t* data() { return begin_; }
  const uint8_t* data() const { return begin_; }
  size_t size() const { return size_; }
  // True when every byte outside the buffer still holds the guard byte.
  bool GuardsIntact() const {
    const uint8_t* base = storage_.data();
    const uint8_t* end = base + storage_.size();
    for (const uint8_t* p = base; p < begin_; ++p)
      if (*p != kGuard) return false;
    for (const uint8_t* p = begin_ + size_; p < end; ++p)
      if (*p != kGuard) return false;
    return true;
  }
  bool AllGuard() const {
    for (size_t i = 0; i < size_; ++i)
      if (begin_[i] != kGuard) return false;
    return GuardsIntact();
  }

 private:
  size_t size_;
  size_t margin_;
  std::vector<uint8_t> storage_;
  uint8_t* begin_;
};

inline void FillRandom(uint8_t* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng() >> 24);
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  FillRandom(v.data(), n, seed);
  return v;
}

// Address of row r of a plane whose row 0 starts at origin (strides may be negative).
template <typename T>
inline T* Row(T* origin, int32_t stride, int64_t r) {
  return origin + static_cast<intptr_t>(stride) * r;
}

}  // namespace convtest
