#include "engine/engine_driver.h"

#include "engine/block_geometry.h"
#include "engine/row_path.h"
#include "engine/window_path.h"
#include "ndview/strided_view.h"
#include "runtime/float_environment.h"

namespace morvanel {
template <Element T>
ResultArray<T> reduce_blocks(const ReduceRequest<T>& request) {
  // The pool's workers compute in it always; this is for the work the
  // calling thread does itself. Called from block_reduce, the thread is in
  // it already and this costs one check.
  const DefaultFloatEnvironment float_environment;
  // The request is read once; the paths see only these copies.
  const StridedView<T> input = request.input;
  const ReduceParams<T> params{request.method, request.fill_value, request.skipna};

  const Shape out_shape = compute_out_shape(input.shape, request.block_sizes);
  const Shape window = compute_window(input.shape, request.block_sizes);

  // Neither path can pair a zero-length axis with the one output it gets in
  // out_shape, so such an input is settled here, before any window is
  // reduced: no elements, no buffer, and the axis keeps its length of 0.
  if (has_zero_length_axis(input.shape)) {
    Shape empty_shape = out_shape;
    for (std::size_t k = 0; k < empty_shape.size(); ++k) {
      if (input.shape[k] == 0) empty_shape[k] = 0;
    }
    return ResultArray<T>(ZeroedBuffer<T>(), 0, empty_shape);
  }

  if (can_reduce_rows_contiguous(input, request.block_sizes)) {
    return reduce_row_path(input, out_shape, window, params);
  }
  return reduce_window_path(input, out_shape, window, params);
}

#define MORVANEL_INSTANTIATE(T) template ResultArray<T> reduce_blocks<T>(const ReduceRequest<T>&);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
