#pragma once
// A heap array of trivially copyable numbers whose first element is 32-byte
// aligned, so that the vector paths of the transforms (which test the address)
// are the ones taken.
//
// Memory comes from the aligned form of the global operator new; `resize`
// allocates only when growing beyond the capacity, so a buffer sized during
// set-up can be resized down and up again on the audio thread without touching
// the heap. Contents are not preserved by a growing `resize`.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <limits>
#include <type_traits>
#include <utility>

#include "algorithm/Types.hpp"

namespace veltra::algorithm {

inline constexpr std::size_t kBufferAlignment = 32;

inline bool isAligned32(const void* p) {
  return (reinterpret_cast<std::uintptr_t>(p) & (kBufferAlignment - 1)) == 0;
}

template <class T>
class AlignedBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "AlignedBuffer holds plain numbers only");

public:
  AlignedBuffer() = default;
  // Zero-filled.
  explicit AlignedBuffer(Index count) { resize(count); }
  ~AlignedBuffer() { release(); }

  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept { swap(other); }
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }

  // Sets the size to `count` (negative counts as 0). Growing beyond the
  // capacity allocates a new zero-filled block; otherwise nothing is
  // allocated and the elements are left as they are.
  void resize(Index count) {
    const Index wanted = count > 0 ? count : 0;
    if (wanted > mCapacity) {
      if (static_cast<std::size_t>(wanted) > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
        throw std::bad_array_new_length();
      }
      T* fresh = static_cast<T*>(::operator new(static_cast<std::size_t>(wanted) * sizeof(T),
                                                std::align_val_t{kBufferAlignment}));
      std::memset(static_cast<void*>(fresh), 0, static_cast<std::size_t>(wanted) * sizeof(T));
      release();
      mData = fresh;
      mCapacity = wanted;
    }
    mSize = wanted;
  }

  void setZero() {
    if (mSize > 0) std::memset(static_cast<void*>(mData), 0, static_cast<std::size_t>(mSize) * sizeof(T));
  }

  T* data() { return mData; }
  const T* data() const { return mData; }
  Index size() const { return mSize; }
  Index capacity() const { return mCapacity; }
  T& operator[](Index i) { return mData[i]; }
  const T& operator[](Index i) const { return mData[i]; }

  void swap(AlignedBuffer& other) noexcept {
    std::swap(mData, other.mData);
    std::swap(mSize, other.mSize);
    std::swap(mCapacity, other.mCapacity);
  }

private:
  void release() noexcept {
    if (mData != nullptr) ::operator delete(static_cast<void*>(mData), std::align_val_t{kBufferAlignment});
    mData = nullptr;
    mSize = 0;
    mCapacity = 0;
  }

  T* mData = nullptr;
  Index mSize = 0;
  Index mCapacity = 0;
};

} // namespace veltra::algorithm
