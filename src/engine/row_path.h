// The row path: a C-contiguous input whose blocks span only the last two
// axes is a row-major matrix of planes x H rows of W elements, and every
// window is wr consecutive slices of wc elements. Whole output rows are the
// unit of work, so no view or list is built per window, and every run writes
// one contiguous stretch of the result.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/reduce_request.h"
#include "engine/result_array.h"
#include "ndview/strided_view.h"
#include "pool/worker_pool.h"
#include "vocabulary/element_type.h"

namespace morvanel {

/// A run of consecutive whole output rows; `first_row` counts rows over all
/// planes, so a run may start and end anywhere.
template <Element T>
struct RowTask {
  T* output = nullptr;
  std::uint64_t length = 0;
  std::uint64_t row_length = 0;
  std::uint64_t first_row = 0;
  /// Both halves of a cut get at least this many rows (min_units_per_piece),
  /// so that a piece does enough work to pay for its hand-over.
  std::uint64_t min_rows = 1;

  std::uint64_t rows() const noexcept {
    return row_length == 0 ? 0 : (length + row_length - 1) / row_length;
  }
  bool can_split() const noexcept { return rows() / 2 >= std::max<std::uint64_t>(1, min_rows); }

  /// Cuts after floor(rows / 2) rows.
  std::pair<RowTask, RowTask> split() const noexcept {
    const std::uint64_t head_rows = rows() / 2;
    const std::uint64_t head_length = std::min(length, head_rows * row_length);
    return {RowTask{output, head_length, row_length, first_row, min_rows},
            RowTask{output + head_length, length - head_length, row_length, first_row + head_rows,
                    min_rows}};
  }
};

/// What every run of one call shares, read only.
template <Element T>
struct RowKernelContext {
  std::uint64_t out_rows;     // output rows per plane
  std::uint64_t in_rows;      // input rows per plane (H)
  std::uint64_t window_rows;  // wr
  std::uint64_t window_cols;  // wc
  const T* data;              // the input's first element
  std::uint64_t data_len;     // input elements
  std::uint64_t in_cols;      // input row length (W)
  const ReduceMethod& method;
  const std::optional<T>& fill_value;
  const bool& skipna;
};

/// Reduces every window of the task's rows into the task's range, one output
/// row at a time in batches of neighbouring windows (window_batch.h), and
/// writes nothing else. The window row slices of an output row are checked
/// against the input's bounds before any of them is read.
template <Element T>
void reduce_rows_contiguous(const RowTask<T>& task, const RowKernelContext<T>& context);

/// Runs reduce_rows_contiguous over runs covering the task's rows exactly
/// once, on `pool`; returns when every run has finished.
template <Element T>
void pool_for_each_row(pool::WorkerPool& pool, const RowTask<T>& task,
                       const RowKernelContext<T>& context);

/// Takes over a filled buffer of `length` elements as the result of shape
/// `out_shape`; a shape that does not fit the buffer is the broken invariant
/// "out_shape matches buffer".
template <Element T>
ResultArray<T> array_from_buffer(const Shape& out_shape, ZeroedBuffer<T> buffer,
                                 std::uint64_t length);

/// The whole path, for an input that can_reduce_rows_contiguous accepts and
/// whose every axis has at least one element.
template <Element T>
ResultArray<T> reduce_row_path(const StridedView<T>& input, const Shape& out_shape,
                               const Shape& window, const ReduceParams<T>& params);

}  // namespace morvanel
