// The AVX2 batch kernels: batch_kernels-inl.h over simd_avx2.h, every
// function of it compiled for AVX2 by the target pragma around it (the
// headers it uses come first, compiled for the baseline: their inline
// functions are shared with the rest of the module).
#pragma once

#include "engine/window_batch_kernels.h"

#if MORVANEL_AVX2_KERNELS
#include "engine/simd_avx2.h"

#pragma GCC push_options
#pragma GCC target("avx2")
#define MORVANEL_KERNEL_NAMESPACE batch_avx2
#define MORVANEL_SIMD_NAMESPACE simd_avx2
#include "engine/batch_kernels-inl.h"
#undef MORVANEL_KERNEL_NAMESPACE
#undef MORVANEL_SIMD_NAMESPACE
#pragma GCC pop_options

#define MORVANEL_INSTANTIATE_AVX2_KERNELS(T)                                                  \
  namespace morvanel::batch_avx2 {                                                            \
  template void run_batch<T>(const BatchKernel<T>&, const T*, std::size_t, T*, std::int64_t); \
  }
#else
#define MORVANEL_INSTANTIATE_AVX2_KERNELS(T)
#endif
