// The portable batch kernels for i32 (see batch_kernels_generic.h).
#include "engine/batch_kernels_generic.h"

MORVANEL_INSTANTIATE_GENERIC_KERNELS(std::int32_t)
