// The portable batch kernels for i64 (see batch_kernels_generic.h).
#include "engine/batch_kernels_generic.h"

MORVANEL_INSTANTIATE_GENERIC_KERNELS(std::int64_t)
