#include "engine/result_array.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "runtime/fatal_error.h"

namespace morvanel {
namespace {

constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;

/// Results this large are mapped from the system on their own, in huge
/// pages where it has them, rather than taken from the heap. A result of
/// the heap's size classes is often memory it has had before, which calloc
/// must clear on the calling thread, and all the workers wait for it
/// (a tenth of a u16 2 x 2 call on 8 workers); a fresh mapping is cleared
/// by the system a page at a time, as each worker first writes there, in
/// parallel. Below a few huge pages the heap's clearing is the cheaper.
constexpr std::uint64_t kMappedResultBytes = 2 * kHugePage;

std::uint64_t mapped_length(std::uint64_t bytes) noexcept {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

/// A zero-filled mapping of mapped_length(bytes), aligned to a huge page so
/// that every page of it can be one; null when the system refuses it.
void* map_zeroed(std::uint64_t bytes) noexcept {
  const std::uint64_t length = mapped_length(bytes);
  if (length > kLargestResultSize - kHugePage) return nullptr;
  void* mapped = mmap(nullptr, static_cast<std::size_t>(length + kHugePage), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  // The unaligned ends go back at once.
  if (aligned != start) munmap(mapped, aligned - start);
  const std::uintptr_t end = start + length + kHugePage;
  if (end != aligned + length) {
    munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  }
#ifdef MADV_HUGEPAGE
  // A hint only: where huge pages are off, the pages stay small ones.
  madvise(reinterpret_cast<void*>(aligned), static_cast<std::size_t>(length), MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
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
  if (bytes == 0) return ZeroedBuffer<T>();
  void* memory = bytes >= kMappedResultBytes
                     ? map_zeroed(bytes)
                     : std::calloc(static_cast<std::size_t>(count), sizeof(T));
  if (memory == nullptr) throw ResultAllocationRefused{bytes};
  return ZeroedBuffer<T>(static_cast<T*>(memory), ZeroedDeleter{bytes});
}

void release_zeroed_bytes(void* buffer, std::uint64_t bytes) noexcept {
  if (buffer == nullptr) return;
  if (bytes >= kMappedResultBytes) {
    munmap(buffer, static_cast<std::size_t>(mapped_length(bytes)));
  } else {
    std::free(buffer);
  }
}

#define MORVANEL_INSTANTIATE(T) template ZeroedBuffer<T> allocate_zeroed<T>(std::uint64_t);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
