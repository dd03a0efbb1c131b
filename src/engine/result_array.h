// The result: one zero-filled C-order buffer of the input's element type,
// allocated once, owned by a ResultArray until it is handed to NumPy, and
// released with release_zeroed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "ndview/strided_view.h"
#include "vocabulary/element_type.h"

namespace morvanel {

/// Frees a buffer of `bytes` bytes from allocate_zeroed (null frees nothing).
void release_zeroed_bytes(void* buffer, std::uint64_t bytes) noexcept;

/// How a buffer of allocate_zeroed is freed: by its size, which says how it
/// was allocated.
struct ZeroedDeleter {
  std::uint64_t bytes = 0;
  void operator()(void* pointer) const noexcept { release_zeroed_bytes(pointer, bytes); }
};

template <Element T>
using ZeroedBuffer = std::unique_ptr<T[], ZeroedDeleter>;

/// The largest element count, and byte size, of a result: NumPy's sizes are
/// signed 64-bit integers.
inline constexpr std::uint64_t kLargestResultSize =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

/// The element count of a result of `shape`, or nothing when NumPy could not
/// hold such an array: the product of its non-zero lengths must not exceed
/// kLargestResultSize (NumPy checks it even when a length is 0).
std::optional<std::uint64_t> result_element_count(const Shape& shape) noexcept;

/// The result buffer was refused by the heap. Not a broken invariant: a
/// valid input may ask for more memory than there is, and the caller reports
/// it as MemoryError.
struct ResultAllocationRefused {
  std::uint64_t bytes;
};

/// `count` zero elements of T from a zero-filling allocation, so no separate
/// pass touches the memory; a byte size of 0 allocates nothing. A refused
/// allocation throws ResultAllocationRefused (a valid input may ask for more
/// than there is); a byte size beyond kLargestResultSize is a broken
/// invariant.
template <Element T>
ZeroedBuffer<T> allocate_zeroed(std::uint64_t count);

/// Frees `count` elements from allocate_zeroed (null frees nothing).
template <Element T>
void release_zeroed(T* buffer, std::uint64_t count) noexcept {
  release_zeroed_bytes(buffer, count * sizeof(T));
}

/// An owned, zero-initialised C-order buffer of T with its shape.
template <Element T>
class ResultArray {
 public:
  ResultArray() = default;
  ResultArray(ZeroedBuffer<T> buffer, std::uint64_t length, Shape shape)
      : buffer_(std::move(buffer)),
        length_(length),
        shape_(shape),
        strides_(c_order_strides(shape)) {}

  T* data() const noexcept { return buffer_.get(); }
  std::uint64_t length() const noexcept { return length_; }
  std::uint64_t capacity() const noexcept { return length_; }
  const Shape& shape() const noexcept { return shape_; }
  const Strides& strides() const noexcept { return strides_; }

  /// Hands the buffer over (to be freed with release_zeroed of length()
  /// elements); the array is empty after.
  T* release() noexcept {
    length_ = 0;
    return buffer_.release();
  }

 private:
  ZeroedBuffer<T> buffer_;
  std::uint64_t length_ = 0;
  Shape shape_;
  Strides strides_;
};

}  // namespace morvanel
