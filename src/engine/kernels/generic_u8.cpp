// The portable batch kernels for u8 (see batch_kernels_generic.h).
#include "engine/batch_kernels_generic.h"

MORVANEL_INSTANTIATE_GENERIC_KERNELS(std::uint8_t)
