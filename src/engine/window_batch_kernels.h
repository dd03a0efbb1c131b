// What the batch kernels' translation units share: the headers the kernels
// use, and the two sets of kernels, one per instruction set, each
// instantiated for one element type per file (src/engine/kernels/), so
// that the fourteen compile in parallel.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/element_values.h"
#include "engine/reducer.h"
#include "engine/window_batch.h"

// The module is built for the baseline x86-64 target; the AVX2 copy of the
// kernels is compiled for AVX2 on its own and picked at run time where the
// processor has it. MORVANEL_BASELINE_KERNELS (the CMake option
// MORVANEL_SIMD_CLONES=OFF) leaves it out, so that the tests run the
// portable kernels on a machine that has AVX2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(MORVANEL_BASELINE_KERNELS)
#define MORVANEL_AVX2_KERNELS 1
#else
#define MORVANEL_AVX2_KERNELS 0
#endif

// Every helper that takes or returns vectors is inlined into its kernel:
// compiled apart, GCC may clear the upper halves of the AVX2 registers
// (vzeroupper) between computing a returned vector and returning it.
#define MORVANEL_KERNEL_INLINE [[gnu::always_inline]] inline
#define MORVANEL_KERNEL_LAMBDA __attribute__((always_inline))

namespace morvanel {
namespace batch_generic {
template <Element T>
void run_batch(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
               std::int64_t out_stride);
}  // namespace batch_generic
namespace batch_avx2 {
template <Element T>
void run_batch(const BatchKernel<T>& kernel, const T* first, std::size_t lanes, T* out,
               std::int64_t out_stride);
}  // namespace batch_avx2
}  // namespace morvanel
