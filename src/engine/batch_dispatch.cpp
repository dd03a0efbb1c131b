// Which instruction set's batch kernels a process runs, chosen once.
#include "engine/window_batch_kernels.h"

namespace morvanel {

bool batch_kernels_use_avx2() noexcept {
#if MORVANEL_AVX2_KERNELS
  // The processor is asked once, on the first call; later calls only read the stored answer.
  static const bool usable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return usable;
#else
  return false;
#endif
}

template <Element T>
void run_batch_kernel(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                      std::int64_t out_stride) {
#if MORVANEL_AVX2_KERNELS
  // The AVX2 kernels run only when they were compiled in and the processor has AVX2; otherwise the
  // portable kernels run.
  if (batch_kernels_use_avx2()) {
    batch_avx2::run_batch(kernel, first, lanes, out, out_stride);
    return;
  }
#endif
  batch_generic::run_batch(kernel, first, lanes, out, out_stride);
}

// One explicit instantiation per element type, since the template is defined only in this file.
#define MORVANEL_INSTANTIATE(T) \
  template void run_batch_kernel<T>(const BatchKernel<T>&, const T*, std::size_t, T*, std::int64_t);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
