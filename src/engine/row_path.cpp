/*
 * Reduces every window of a C-contiguous input whose windows span only the last two axes, one
 * whole output row at a time, into a result buffer allocated zero-filled once. reduce_row_path
 * checks the ranks, allocates the buffer, builds one read-only RowKernelContext for all runs and
 * one RowTask for every output row. It then reduces that task on the calling thread or cuts it
 * into runs on the worker pool. Each run locates each of its rows from the row's global index,
 * bounds-checks that row's window slices and runs one batch kernel across it; the filled buffer is
 * then checked against out_shape and wrapped as a ResultArray.
 */
#include "engine/row_path.h"

#include <algorithm>
#include <limits>
#include <string>

#include "engine/piece_size.h"
#include "engine/run_on_pool.h"
#include "engine/window_batch.h"
#include "runtime/fatal_error.h"

namespace morvanel {
namespace {

// Formats a shape for the fatal-error messages: {3, 4} gives "(3, 4)".
std::string describe_shape(const Shape& shape) {
  std::string text = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k > 0) text += ", ";
    text += std::to_string(shape[k]);
  }
  return text + ")";
}

/// Every window row slice of output row `first_input_row`'s windows lies
/// within the input: checked once per output row for all its windows at
/// once (the slices of one input row are one stretch of it), before any of
/// them is read.
template <Element T>
void check_slices(const RowKernelContext<T>& context, std::uint64_t first_input_row,
                  std::uint64_t columns) {
  const std::uint64_t data_len = context.data_len;
  for (std::uint64_t dy = 0; dy < context.window_rows; ++dy) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t width = 0;
    // Slice dy starts at element (first_input_row + dy) * in_cols: first_input_row 4, dy 1 and
    // in_cols 10 give 50. A wrap in either step is reported as past 2^64 rather than as the
    // wrapped number.
    const bool wrapped = __builtin_add_overflow(first_input_row, dy, &start) ||
                         __builtin_mul_overflow(start, context.in_cols, &start);
    if (wrapped || start >= data_len) [[unlikely]] {
      fatal_error("window row slices lie within the input: a slice starts at " +
                  (wrapped ? std::string("an index past 2^64") : std::to_string(start)) +
                  ", the input has " + std::to_string(data_len) + " elements");
    }
    // The row's slices for these windows span columns * window_cols elements from start: 3 windows
    // of 2 columns from 50 end at 56, which must not pass data_len.
    if (__builtin_mul_overflow(columns, context.window_cols, &width) ||
        __builtin_add_overflow(start, width, &end) || end > data_len) [[unlikely]] {
      fatal_error("window row slices lie within the input: a slice ends at " +
                  (end < start ? std::string("an index past 2^64") : std::to_string(end)) +
                  ", the input has " + std::to_string(data_len) + " elements");
    }
  }
}

}  // namespace

template <Element T>
void reduce_rows_contiguous(const RowTask<T>& task, const RowKernelContext<T>& context) {
  check_invariant(task.row_length != 0, "output rows have at least one element");
  if (task.length == 0) return;
  // out_rows is the divisor that places each row below.
  check_invariant(context.out_rows != 0, "planes have at least one output row");
  const ReduceParams<T> params{context.method, context.fill_value, context.skipna};
  BatchGeometry geometry;
  // Neighbouring windows of one output row (the lanes) start window_cols elements apart; each
  // window is window_rows steps of in_cols elements by window_cols steps of one element.
  geometry.lane_stride = static_cast<std::int64_t>(context.window_cols);
  geometry.add_axis(context.window_rows, static_cast<std::int64_t>(context.in_cols));
  geometry.add_axis(context.window_cols, 1);
  geometry.window_size = context.window_rows * context.window_cols;
  const std::uint64_t rows = task.rows();
  const BatchKernel<T> kernel = make_batch_kernel(params, geometry);
  for (std::uint64_t i = 0; i < rows; ++i) {
    // Each row finds its plane from its own global index, so nothing
    // carries over between rows and any cut into runs gives the same result.
    const std::uint64_t g = task.first_row + i;
    // With out_rows 3, in_rows 7 and window_rows 2, global row 4 is row 1 of plane 1, whose
    // windows start at input row 7 + 2 = 9.
    const std::uint64_t plane = g / context.out_rows;
    const std::uint64_t row_in_plane = g % context.out_rows;
    const std::uint64_t first_input_row =
        plane * context.in_rows + row_in_plane * context.window_rows;
    // done counts the output elements of earlier rows in this run; only the last row can be short:
    // row_length 5 and length 12 give rows of 5, 5 and 2 columns.
    const std::uint64_t done = i * task.row_length;
    const std::uint64_t columns = std::min(task.row_length, task.length - done);
    check_slices(context, first_input_row, columns);
    // The kernel reads from the first element of the row's first window row and writes `columns`
    // results at task.output + done.
    run_batch_kernel(kernel, context.data + first_input_row * context.in_cols, columns,
                     task.output + done, 1);
  }
}

template <Element T>
void pool_for_each_row(pool::WorkerPool& pool, const RowTask<T>& task,
                       const RowKernelContext<T>& context) {
  // Every run gets the same read-only context, so runs share nothing they write.
  run_on_pool(pool, task, [&](const RowTask<T>& run) { reduce_rows_contiguous(run, context); });
}

template <Element T>
ResultArray<T> array_from_buffer(const Shape& out_shape, ZeroedBuffer<T> buffer,
                                 std::uint64_t length) {
  const Shape shape = out_shape;
  const std::optional<std::uint64_t> count = result_element_count(shape);
  // out_shape is counted again and compared with length before the buffer is taken over; either
  // mismatch ends the process with a fatal error.
  if (!count) [[unlikely]] {
    fatal_error("out_shape matches buffer: the size of shape " + describe_shape(shape) +
                " does not fit a signed 64-bit integer");
  }
  if (*count != length) [[unlikely]] {
    fatal_error("out_shape matches buffer: shape " + describe_shape(shape) + " has " +
                std::to_string(*count) + " elements, the buffer " + std::to_string(length));
  }
  return ResultArray<T>(std::move(buffer), length, shape);
}

template <Element T>
ResultArray<T> reduce_row_path(const StridedView<T>& input, const Shape& out_shape,
                               const Shape& window, const ReduceParams<T>& params) {
  const std::size_t axes = input.ndim();
  check_invariant(axes >= 2 && window.size() == axes && out_shape.size() == axes,
                  "window and out_shape have entries for the last two axes");
  const std::uint64_t out_c = out_shape[axes - 1];
  check_invariant(out_c != 0, "output rows have at least one element");

  const std::optional<std::uint64_t> data_len = checked_element_count(input.shape);
  const std::optional<std::uint64_t> total = result_element_count(out_shape);
  check_invariant(data_len.has_value(), "the input's element count fits 64 bits");
  check_invariant(total.has_value(), "result element count fits a signed 64-bit integer");
  // allocate_zeroed may throw ResultAllocationRefused here, before any reduction starts.
  ZeroedBuffer<T> buffer = allocate_zeroed<T>(*total);

  // The members follow RowKernelContext's declaration order. method, fill_value and skipna are
  // references into params, which outlive every run because all runs have finished before this
  // function returns.
  const RowKernelContext<T> context{out_shape[axes - 2],
                                    input.shape[axes - 2],
                                    window[axes - 2],
                                    window[axes - 1],
                                    input.data,
                                    *data_len,
                                    input.shape[axes - 1],
                                    params.method,
                                    params.fill_value,
                                    params.skipna};
  // Pieces are cut by what they read: nearest reads one element a window.
  const std::uint64_t read_per_window =
      params.method == ReduceMethod::nearest ? 1 : window[axes - 2] * window[axes - 1];
  // One task covering every output row from global row 0; its minimum rows per piece come from the
  // elements one row reads, e.g. out_c 100 with 3 x 3 windows passes 900.
  const RowTask<T> whole{buffer.get(), *total, out_c, 0,
                         min_units_per_piece(out_c * read_per_window)};

  // Looked up before deciding, so the first call of a process creates the
  // pool even when a single row is then reduced right here.
  pool::WorkerPool& pool = pool::global_worker_pool();
  const std::size_t workers = pool::worker_count(pool);
  // With a single output row (rows() / 2 is 0) or no workers, the whole task runs on the calling
  // thread.
  if (whole.rows() / 2 == 0 || workers == 0) {
    reduce_rows_contiguous(whole, context);
  } else {
    pool_for_each_row(pool, whole, context);
  }
  return array_from_buffer(out_shape, std::move(buffer), *total);
}

#define MORVANEL_INSTANTIATE(T)                                                                 \
  template void reduce_rows_contiguous<T>(const RowTask<T>&, const RowKernelContext<T>&);       \
  template void pool_for_each_row<T>(pool::WorkerPool&, const RowTask<T>&,                      \
                                     const RowKernelContext<T>&);                               \
  template ResultArray<T> array_from_buffer<T>(const Shape&, ZeroedBuffer<T>, std::uint64_t);   \
  template ResultArray<T> reduce_row_path<T>(const StridedView<T>&, const Shape&, const Shape&, \
                                             const ReduceParams<T>&);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
