// The batch kernels for one element type (see window_batch_kernels.h).
#include "engine/window_batch_kernels.h"

namespace morvanel {
MORVANEL_INSTANTIATE_BATCH_KERNEL(std::uint16_t)
}  // namespace morvanel
