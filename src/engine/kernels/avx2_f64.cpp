// The AVX2 batch kernels for f64 (see batch_kernels_avx2.h).
#include "engine/batch_kernels_avx2.h"

MORVANEL_INSTANTIATE_AVX2_KERNELS(double)
