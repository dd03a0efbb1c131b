#include "engine/window_path.h"

#include <limits>
#include <string>
#include <utility>

#include "engine/reducer.h"
#include "engine/result_buffer.h"
#include "pool/worker_pool.h"
#include "runtime/fatal_error.h"

namespace morvanel {
namespace {

/// Offset, in elements, of `index` under `strides`.
std::int64_t offset_of(const Shape& index, const Strides& strides) noexcept {
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < index.size(); ++k) {
    offset += static_cast<std::int64_t>(index[k]) * strides[k];
  }
  return offset;
}

/// A box of (output element, window) pairs, the unit the pool splits: its
/// first output element, its first window and its extent per axis. The
/// strides come from the result view and the grid, which outlive every piece.
template <Element T>
struct WindowPiece {
  const MutableStridedView<T>* result;
  const WindowGrid<T>* grid;
  T* first_output;
  const T* first_window;
  Shape extent;

  bool can_split() const noexcept {
    for (std::uint64_t length : extent) {
      if (length > 1) return true;
    }
    return false;
  }

  // Halves the first axis longer than 1, the lower indices going first.
  std::pair<WindowPiece, WindowPiece> split() const noexcept {
    std::size_t axis = 0;
    while (extent[axis] <= 1)
      ++axis;
    const std::uint64_t half = extent[axis] / 2;
    WindowPiece first = *this;
    WindowPiece second = *this;
    first.extent[axis] = half;
    second.extent[axis] = extent[axis] - half;
    const auto step = static_cast<std::int64_t>(half);
    second.first_output += step * result->strides[axis];
    second.first_window += step * grid->grid_strides[axis];
    return {first, second};
  }
};

/// Reduces a piece's pairs one after another, in row-major order.
template <Element T>
void reduce_piece(const WindowPiece<T>& piece, const ReduceMethod& method,
                  const std::optional<T>& fill_value, const bool& skipna) {
  if (element_count(piece.extent) == 0) return;
  Shape index = Shape::filled(piece.extent.size(), 0);
  for (;;) {
    reduce_window(method, fill_value, skipna,
                  WindowTask<T>{piece.first_output + offset_of(index, piece.result->strides),
                                piece.grid->window_extent, piece.grid->window_strides,
                                piece.first_window + offset_of(index, piece.grid->grid_strides)});
    // Row-major step; the piece is done once the first axis carries.
    std::size_t axis = index.size();
    for (; axis > 0; --axis) {
      if (++index[axis - 1] < piece.extent[axis - 1]) break;
      index[axis - 1] = 0;
    }
    if (axis == 0) return;
  }
}

}  // namespace

template <Element T>
ResultArray<T> zeros_array(const Shape& out_shape) {
  const std::optional<std::uint64_t> count = checked_element_count(out_shape);
  if (!count || *count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      [[unlikely]] {
    fatal_error("result element count fits a signed 64-bit integer");
  }
  ZeroedBuffer<T> buffer = allocate_zeroed<T>(*count);
  return ResultArray<T>(buffer.release(), *count, out_shape);
}

template <Element T>
WindowGrid<T> split_into_windows(const StridedView<T>& input, const Shape& window) {
  check_invariant(window.size() == input.ndim(), "a window extent for every input axis");
  WindowGrid<T> grid;
  grid.origin = input.data;
  for (std::size_t k = 0; k < input.ndim(); ++k) {
    check_invariant(window[k] != 0, "window extents are at least 1");
    grid.grid_shape.push_back(input.shape[k] / window[k]);
    std::int64_t grid_stride = 0;
    if (__builtin_mul_overflow(input.strides[k], window[k], &grid_stride)) [[unlikely]] {
      fatal_error("window strides fit a signed 64-bit integer");
    }
    grid.grid_strides.push_back(grid_stride);
  }
  grid.window_extent = window;
  grid.window_strides = input.strides;
  return grid;
}

template <Element T>
void reduce_window(const ReduceMethod& method, const std::optional<T>& fill_value,
                   const bool& skipna, WindowTask<T> task) {
  const StridedView<T> window{task.window, task.window_shape, task.window_strides};
  const ReduceParams<T> params{method, fill_value, skipna};
  *task.output =
      window_elements(window, [&](auto&& elements) { return reduce_values(elements, params); });
}

template <Element T>
void pool_for_each_window(const MutableStridedView<T>& output, const WindowGrid<T>& grid,
                          const ReduceMethod& method, const std::optional<T>& fill_value,
                          const bool& skipna) {
  // Looked up before deciding, so the first call of a process creates the
  // pool even when it then does all the work itself.
  pool::WorkerPool& pool = pool::global_worker_pool();
  const std::size_t workers = pool::worker_count(pool);
  check_invariant(grid.grid_shape == output.shape, "windows pair with output elements");
  const WindowPiece<T> whole{&output, &grid, output.data, grid.origin, output.shape};
  const auto run = [&](const WindowPiece<T>& piece) {
    reduce_piece(piece, method, fill_value, skipna);
  };
  if (workers == 0 || element_count(output.shape) == 1) {
    run(whole);
  } else {
    pool::split_and_run(pool, whole, run);
  }
}

template <Element T>
ResultArray<T> reduce_window_path(const StridedView<T>& input, const Shape& out_shape,
                                  const Shape& window, const ReduceParams<T>& params) {
  ResultArray<T> result = zeros_array<T>(out_shape);
  const MutableStridedView<T> output{result.data(), result.shape(), result.strides()};
  const WindowGrid<T> grid = split_into_windows(input, window);
  pool_for_each_window(output, grid, params.method, params.fill_value, params.skipna);
  return result;
}

#define MORVANEL_INSTANTIATE(T)                                                                    \
  template ResultArray<T> zeros_array<T>(const Shape&);                                            \
  template WindowGrid<T> split_into_windows<T>(const StridedView<T>&, const Shape&);               \
  template void reduce_window<T>(const ReduceMethod&, const std::optional<T>&, const bool&,        \
                                 WindowTask<T>);                                                   \
  template void pool_for_each_window<T>(const MutableStridedView<T>&, const WindowGrid<T>&,        \
                                        const ReduceMethod&, const std::optional<T>&,              \
                                        const bool&);                                              \
  template ResultArray<T> reduce_window_path<T>(const StridedView<T>&, const Shape&, const Shape&, \
                                                const ReduceParams<T>&);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
