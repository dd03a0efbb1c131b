#include "engine/result_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <string>

#include "engine/engine_records.h"
#include "runtime/fatal_error.h"

namespace morvanel {
namespace {

/// A large result comes from calloc as fresh, untouched pages, which the
/// kernel zero-fills on first write, one fault per 4 KiB page: for a 32 MiB
/// f64 2x2 mean that was 8192 faults and a fifth of the single-worker time.
/// Asking for huge pages on the 2 MiB-aligned interior (before anything
/// touches it) makes that 16 faults and one fast zeroing per 2 MiB. A hint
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

template <Element T>
ZeroedBuffer<T> allocate_zeroed(std::uint64_t count) {
  constexpr auto kLargestBytes =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes) || bytes > kLargestBytes) [[unlikely]] {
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
