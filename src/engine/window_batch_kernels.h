// The batch kernels of one element type, included only by the files that
// instantiate them (window_batch_<type>.cpp, one element type each, so that
// the seven compile in parallel): the portable copy, and where the compiler
// can target it the AVX2 copy, of batch_kernels-inl.h.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/element_values.h"
#include "engine/reducer.h"
#include "engine/simd_generic.h"
#include "engine/window_batch.h"

// The module is built for the baseline x86-64 target; the AVX2 copy of the
// kernels is compiled for AVX2 on its own and picked at run time where the
// processor has it. MORVANEL_BASELINE_KERNELS (the CMake option
// MORVANEL_SIMD_CLONES=OFF) leaves it out, so that the tests run the
// portable kernels on a machine that has AVX2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(MORVANEL_BASELINE_KERNELS)
#define MORVANEL_AVX2_KERNELS 1
#include "engine/simd_avx2.h"
#else
#define MORVANEL_AVX2_KERNELS 0
#endif

// Every helper that takes or returns vectors is inlined into its kernel:
// compiled apart, GCC may clear the upper halves of the AVX2 registers
// (vzeroupper) between computing a returned vector and returning it.
#define MORVANEL_KERNEL_INLINE [[gnu::always_inline]] inline
#define MORVANEL_KERNEL_LAMBDA __attribute__((always_inline))

#define MORVANEL_KERNEL_NAMESPACE batch_generic
#define MORVANEL_SIMD_NAMESPACE simd_generic
#include "engine/batch_kernels-inl.h"
#undef MORVANEL_KERNEL_NAMESPACE
#undef MORVANEL_SIMD_NAMESPACE

#if MORVANEL_AVX2_KERNELS
#pragma GCC push_options
#pragma GCC target("avx2")
#define MORVANEL_KERNEL_NAMESPACE batch_avx2
#define MORVANEL_SIMD_NAMESPACE simd_avx2
#include "engine/batch_kernels-inl.h"
#undef MORVANEL_KERNEL_NAMESPACE
#undef MORVANEL_SIMD_NAMESPACE
#pragma GCC pop_options
#endif

namespace morvanel {

template <Element T>
void run_batch_kernel(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
                      std::int64_t out_stride) {
#if MORVANEL_AVX2_KERNELS
  if (batch_kernels_use_avx2()) {
    batch_avx2::run_batch(kernel, first, lanes, out, out_stride);
    return;
  }
#endif
  batch_generic::run_batch(kernel, first, lanes, out, out_stride);
}

#define MORVANEL_INSTANTIATE_BATCH_KERNEL(T) \
  template void run_batch_kernel<T>(const BatchKernel<T>&, const T*, std::size_t, T*, std::int64_t);

}  // namespace morvanel
