#include "engine/result_array.h"

#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/fatal_error.h"

namespace morvanel {
namespace {

/// A large result comes from calloc as fresh, untouched pages, which the
/// kernel zero-fills on first write, one fault per 4 KiB page: a good share
/// of a fast reduction's time. Asking for huge pages on the 2 MiB-aligned
/// interior (before anything touches it) makes that one fault and one fast
/// zeroing per 2 MiB, 512 times fewer faults. A hint
/// only: the pages stay calloc's, zero-filled as before, and are freed with
/// free(); where huge pages are off or unavailable nothing changes.
void prefer_huge_pages(void* memory, std::uint64_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)bytes;
#endif
}

}  // namespace

std::optional<std::uint64_t> result_element_count(const Shape& shape) noexcept {
  std::uint64_t nonzero_product = 1;
  bool zero_length = false;
  for (std::uint64_t length : shape) {
    if (length == 0) {
      zero_length = true;
    } else if (__builtin_mul_overflow(nonzero_product, length, &nonzero_product)) {
      return std::nullopt;
    }
  }
  if (nonzero_product > kLargestResultSize) return std::nullopt;
  return zero_length ? 0 : nonzero_product;
}

template <Element T>
ZeroedBuffer<T> allocate_zeroed(std::uint64_t count) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes) || bytes > kLargestResultSize) [[unlikely]] {
    fatal_error("result byte size fits a signed 64-bit integer: " + std::to_string(count) +
                " elements of " + std::to_string(sizeof(T)) + " bytes");
  }
  if (bytes == 0) return nullptr;
  void* memory = std::calloc(static_cast<std::size_t>(count), sizeof(T));
  if (memory == nullptr) throw ResultAllocationRefused{bytes};
  prefer_huge_pages(memory, bytes);
  return ZeroedBuffer<T>(static_cast<T*>(memory));
}

#define MORVANEL_INSTANTIATE(T) template ZeroedBuffer<T> allocate_zeroed<T>(std::uint64_t);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
