// The portable batch kernels for u16 (see batch_kernels_generic.h).
#include "engine/batch_kernels_generic.h"

MORVANEL_INSTANTIATE_GENERIC_KERNELS(std::uint16_t)
