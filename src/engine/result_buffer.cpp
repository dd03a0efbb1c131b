#include "engine/result_buffer.h"

#include <limits>
#include <string>

#include "engine/engine_records.h"
#include "runtime/fatal_error.h"

namespace morvanel {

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
  return ZeroedBuffer<T>(static_cast<T*>(memory));
}

#define MORVANEL_INSTANTIATE(T) template ZeroedBuffer<T> allocate_zeroed<T>(std::uint64_t);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
