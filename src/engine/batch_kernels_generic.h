// The portable batch kernels: batch_kernels-inl.h over simd_generic.h. They
// serve processors without AVX2 and the baseline build of the tests, so
// they are compiled for size (CMakeLists.txt) rather than speed.
#pragma once

#include "engine/simd_generic.h"
#include "engine/window_batch_kernels.h"

#define MORVANEL_KERNEL_NAMESPACE batch_generic
#define MORVANEL_SIMD_NAMESPACE simd_generic
#include "engine/batch_kernels-inl.h"
#undef MORVANEL_KERNEL_NAMESPACE
#undef MORVANEL_SIMD_NAMESPACE

#define MORVANEL_INSTANTIATE_GENERIC_KERNELS(T)                                               \
  namespace morvanel::batch_generic {                                                         \
  template void run_batch<T>(const BatchKernel<T>&, const T*, std::size_t, T*, std::int64_t); \
  }
