// The portable batch kernels for f32 (see batch_kernels_generic.h).
#include "engine/batch_kernels_generic.h"

MORVANEL_INSTANTIATE_GENERIC_KERNELS(float)
