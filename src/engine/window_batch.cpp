#include "engine/window_batch.h"

namespace morvanel {

BatchShape choose_batch_shape(const BatchGeometry& geometry) noexcept {
  for (const BatchLoop& loop : kBatchShapes) {
    if (fits(loop, geometry)) return loop.shape;
  }
  return BatchShape::any;  // not reached: `any` fits every geometry
}

}  // namespace morvanel
