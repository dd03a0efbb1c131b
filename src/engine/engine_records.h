// The records the engine shares with the module interface.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include "engine/element_types.h"
#include "ndview/strided_view.h"

namespace morvanel {

/// The five methods, coded in the order of METHODS.
enum class ReduceMethod : std::uint8_t { mean = 0, max = 1, min = 2, sum = 3, nearest = 4 };

/// The settings shared by every window of one call.
template <Element T>
struct ReduceParams {
  ReduceMethod method;
  std::optional<T> fill_value;
  bool skipna;
};

/// One call, as the interface hands it to the engine. Everything but the
/// view is a reference to the caller's values, which stay alive and
/// unchanged until the engine returns.
template <Element T>
struct ReduceRequest {
  StridedView<T> input;
  std::span<const std::uint64_t> block_sizes;
  const ReduceMethod& method;
  const std::optional<T>& fill_value;
  const bool& skipna;
};

/// The result buffer was refused by the heap. Not a broken invariant: a
/// valid input may ask for more memory than there is, and the caller reports
/// it as MemoryError.
struct ResultAllocationRefused {
  std::uint64_t bytes;
};

/// An owned, zero-initialised C-order buffer of T with its shape.
template <Element T>
class ResultArray {
 public:
  ResultArray() = default;
  ResultArray(T* buffer, std::uint64_t length, Shape shape)
      : buffer_(buffer), length_(length), shape_(shape), strides_(c_order_strides(shape)) {}
  ResultArray(const ResultArray&) = delete;
  ResultArray& operator=(const ResultArray&) = delete;
  ResultArray(ResultArray&& other) noexcept { *this = std::move(other); }
  ResultArray& operator=(ResultArray&& other) noexcept {
    if (this != &other) {
      std::free(buffer_);
      buffer_ = std::exchange(other.buffer_, nullptr);
      length_ = std::exchange(other.length_, 0);
      shape_ = other.shape_;
      strides_ = other.strides_;
    }
    return *this;
  }
  ~ResultArray() { std::free(buffer_); }

  T* data() const noexcept { return buffer_; }
  std::uint64_t length() const noexcept { return length_; }
  std::uint64_t capacity() const noexcept { return length_; }
  const Shape& shape() const noexcept { return shape_; }
  const Strides& strides() const noexcept { return strides_; }

  /// Hands the buffer over (to be freed with std::free); the array is empty after.
  T* release() noexcept {
    length_ = 0;
    return std::exchange(buffer_, nullptr);
  }

 private:
  T* buffer_ = nullptr;
  std::uint64_t length_ = 0;
  Shape shape_;
  Strides strides_;
};

}  // namespace morvanel
