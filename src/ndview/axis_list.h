// Per-axis lists (shapes, strides, indices) held inline.
//
// Inputs have 1 to 4 axes, so a fixed inline capacity of four keeps every
// shape, stride and index list off the heap: copying a view or a task is a
// plain copy of a few words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "runtime/fatal_error.h"

namespace morvanel {

inline constexpr std::size_t kMaxAxes = 4;

template <class T>
class AxisList {
 public:
  AxisList() = default;
  AxisList(std::initializer_list<T> values) {
    for (const T& v : values)
      push_back(v);
  }

  /// A list of `count` copies of `value`.
  static AxisList filled(std::size_t count, T value) {
    AxisList list;
    for (std::size_t i = 0; i < count; ++i)
      list.push_back(value);
    return list;
  }

  void push_back(T value) {
    check_invariant(size_ < kMaxAxes, "axis lists hold at most four entries");
    items_[size_++] = value;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return items_[i]; }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  T& back() noexcept { return items_[size_ - 1]; }
  const T& back() const noexcept { return items_[size_ - 1]; }
  T* begin() noexcept { return items_.data(); }
  T* end() noexcept { return items_.data() + size_; }
  const T* begin() const noexcept { return items_.data(); }
  const T* end() const noexcept { return items_.data() + size_; }
  const T* data() const noexcept { return items_.data(); }

  friend bool operator==(const AxisList& a, const AxisList& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a.items_[i] == b.items_[i])) return false;
    }
    return true;
  }

 private:
  std::array<T, kMaxAxes> items_{};
  std::size_t size_ = 0;
};

using Shape = AxisList<std::uint64_t>;
using Strides = AxisList<std::int64_t>;

/// Whether any axis of `shape` (any list of lengths) has length 0: then
/// there are no elements, and nothing of the array is read.
template <class Lengths>
constexpr bool has_zero_length_axis(const Lengths& shape) noexcept {
  for (const auto length : shape) {
    if (length == 0) return true;
  }
  return false;
}

}  // namespace morvanel
