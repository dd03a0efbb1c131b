// What the C++ tests share: the element types as GoogleTest types, raw bits
// of an element, a window as a cursor, a range that halves for the pool, and
// whether the thread sanitizer is watching.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "vocabulary/element_type.h"

namespace morvanel::testing_support {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

template <class L>
struct GTestTypes;
template <class... Ts>
struct GTestTypes<TypeList<Ts...>> {
  using type = ::testing::Types<Ts...>;
};

/// The element types, for TYPED_TEST_SUITE.
using ElementGTestTypes = GTestTypes<ElementTypes>::type;

/// The bits of an element, zero-extended to 64.
template <class T>
std::uint64_t bits_of(T value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

/// A window as a forward cursor (for reduce_values) that counts what the
/// reducer read.
template <class T>
struct CountingCursor {
  const std::vector<T>& values;
  std::size_t reads = 0;

  bool next(T& x) {
    if (reads == values.size()) return false;
    x = values[reads++];
    return true;
  }
};

/// The units [begin, end), a piece of work that halves.
struct Range {
  std::size_t begin;
  std::size_t end;
  bool can_split() const { return end - begin >= 2; }
  std::pair<Range, Range> split() const {
    const std::size_t middle = begin + (end - begin) / 2;
    return {Range{begin, middle}, Range{middle, end}};
  }
};

}  // namespace morvanel::testing_support
