// The batch kernels for one element type (see window_batch_kernels.h).
#include "engine/window_batch_kernels.h"

namespace morvanel {
MORVANEL_INSTANTIATE_BATCH_KERNEL(float)
}  // namespace morvanel
