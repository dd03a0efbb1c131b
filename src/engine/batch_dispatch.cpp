#include "engine/window_batch.h"

namespace morvanel {

bool batch_kernels_use_avx2() noexcept {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(MORVANEL_BASELINE_KERNELS)
  static const bool usable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return usable;
#else
  return false;
#endif
}

}  // namespace morvanel
