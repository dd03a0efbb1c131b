// Which batch shapes pay for themselves: times the batch kernel on one
// thread over the benchmark's window geometries, with the shape that
// choose_batch_shape gives and with the general `any` loop, for every lane
// kind. A ratio near 1 says the fixed shape's code is not worth its size.
//
//   g++ -O2 -std=c++20 -Isrc bench/batch_shapes.cpp BUILD/libmorvanel_engine.a -pthread
//   ./a.out [SIDE [TYPE]]
//
// The walks are those of the row path (C order, each output row one call)
// and of the window path over a transposed input (lanes down the first axis,
// 256 a tile), as the engine makes them; the timings are the best of several
// runs on a shared machine: read the ratios, not the times.
#include <time.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/window_batch.h"

namespace morvanel {
namespace {

enum class Walk { rows, transposed, fortran_3d };

/// The thread's own CPU time: what other processes on a shared machine take
/// from it while it waits is not counted.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class T>
struct Image {
  std::vector<T> memory;
  std::uint64_t side;
};

template <class T>
Image<T> make_image(std::uint64_t side, bool nans) {
  std::mt19937_64 rng(7);
  // Room for a third axis of two: the Fortran-ordered 3-D walk reads it.
  Image<T> image{std::vector<T>(2 * side * side), side};
  for (T& x : image.memory) {
    if constexpr (std::is_floating_point_v<T>) {
      x = static_cast<T>(std::normal_distribution<double>()(rng));
      if (nans && rng() % 10 == 0) x = std::numeric_limits<T>::quiet_NaN();
    } else {
      x = static_cast<T>(rng());
    }
  }
  return image;
}

/// The geometry and calls the engine makes for blocks of rows x cols.
template <class T>
double time_walk(const Image<T>& image, Walk walk, std::uint64_t rows, std::uint64_t cols,
                 const ReduceParams<T>& params, std::optional<BatchShape> forced,
                 BatchShape* chosen) {
  const std::uint64_t n = image.side;
  const std::uint64_t out_rows = n / rows;
  const std::uint64_t out_cols = n / cols;
  std::vector<T> out(out_rows * out_cols);
  BatchGeometry geometry;
  if (walk == Walk::rows) {
    geometry.lane_stride = static_cast<std::int64_t>(cols);
    geometry.row_length = cols;
    geometry.element_stride = 1;
    geometry.add_outer_axis(rows, static_cast<std::int64_t>(n));
  } else if (walk == Walk::transposed) {
    // The logical array is the transpose of memory: strides (1, n). Lanes
    // run down logical axis 0; a window's row is its logical axis 1.
    geometry.lane_stride = static_cast<std::int64_t>(rows);
    geometry.row_length = cols;
    geometry.element_stride = static_cast<std::int64_t>(n);
    geometry.add_outer_axis(rows, 1);
  } else {
    // Shape (n, n, 2) in Fortran order, strides (1, n, n^2), blocks
    // (rows, cols, 2): a window's row is its last axis, of two elements.
    geometry.lane_stride = static_cast<std::int64_t>(rows);
    geometry.row_length = 2;
    geometry.element_stride = static_cast<std::int64_t>(n * n);
    geometry.add_outer_axis(rows, 1);
    geometry.add_outer_axis(cols, static_cast<std::int64_t>(n));
  }
  geometry.window_size = rows * cols * (walk == Walk::fortran_3d ? 2 : 1);
  *chosen = choose_batch_shape(geometry);
  const BatchKernel<T> kernel{params, geometry, forced.value_or(*chosen)};
  const auto once = [&] {
    if (walk == Walk::rows) {
      for (std::uint64_t r = 0; r < out_rows; ++r) {
        run_batch_kernel(kernel, image.memory.data() + r * rows * n, out_cols,
                         out.data() + r * out_cols, 1);
      }
    } else {
      for (std::uint64_t tile = 0; tile < out_rows; tile += kBatchLanes) {
        const std::uint64_t lanes = std::min<std::uint64_t>(kBatchLanes, out_rows - tile);
        for (std::uint64_t j = 0; j < out_cols; ++j) {
          run_batch_kernel(kernel, image.memory.data() + tile * rows + j * cols * n, lanes,
                           out.data() + tile * out_cols + j, static_cast<std::int64_t>(out_cols));
        }
      }
    }
  };
  once();
  double best = 1e30;
  for (int run = 0; run < 7; ++run) {
    const double start = thread_seconds();
    once();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

const char* shape_name(BatchShape shape) {
  switch (shape) {
    case BatchShape::packed_1:
      return "packed_1";
    case BatchShape::packed_2:
      return "packed_2";
    case BatchShape::packed_4:
      return "packed_4";
    case BatchShape::packed_8:
      return "packed_8";
    case BatchShape::side_by_side_2:
      return "side_by_side_2";
    case BatchShape::side_by_side_4:
      return "side_by_side_4";
    case BatchShape::side_by_side_8:
      return "side_by_side_8";
    case BatchShape::square_side_by_side_2:
      return "square_2";
    case BatchShape::square_side_by_side_4:
      return "square_4";
    case BatchShape::square_side_by_side_8:
      return "square_8";
    case BatchShape::any:
      return "any";
  }
  return "?";
}

template <class T>
void measure(const char* type, const char* what, ReduceParams<T> params, bool nans,
             std::uint64_t side, const char* only) {
  if (only != nullptr && std::string_view(type) != only) return;
  const Image<T> image = make_image<T>(side, nans);
  struct Blocks {
    Walk walk;
    std::uint64_t rows, cols;
  } blocks[] = {{Walk::rows, 2, 1},       {Walk::rows, 2, 2},       {Walk::rows, 3, 2},
                {Walk::rows, 4, 4},       {Walk::rows, 8, 8},       {Walk::rows, 3, 3},
                {Walk::transposed, 2, 2}, {Walk::transposed, 4, 4}, {Walk::transposed, 8, 8},
                {Walk::fortran_3d, 2, 2}};
  for (const Blocks& b : blocks) {
    BatchShape chosen{};
    const double fixed = time_walk(image, b.walk, b.rows, b.cols, params, std::nullopt, &chosen);
    const double general =
        time_walk(image, b.walk, b.rows, b.cols, params, BatchShape::any, &chosen);
    std::printf("%-4s %-22s %-10s %lux%lu %-10s %9.3f ms %9.3f ms  any/fixed %5.2f\n", type, what,
                b.walk == Walk::rows         ? "rows"
                : b.walk == Walk::transposed ? "transposed"
                                             : "fortran_3d",
                b.rows, b.cols, shape_name(chosen), fixed * 1e3, general * 1e3, general / fixed);
  }
}

}  // namespace
}  // namespace morvanel

int main(int argc, char** argv) {
  using namespace morvanel;
  using M = ReduceMethod;
  const std::uint64_t side = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const char* only = argc > 2 ? argv[2] : nullptr;  // one element type
  measure<double>("f64", "mean skipna", {M::mean, std::nullopt, true}, true, side, only);
  measure<double>("f64", "mean", {M::mean, std::nullopt, false}, false, side, only);
  measure<double>("f64", "max skipna", {M::max, std::nullopt, true}, false, side, only);
  measure<double>("f64", "max", {M::max, std::nullopt, false}, false, side, only);
  measure<float>("f32", "mean skipna", {M::mean, std::nullopt, true}, false, side, only);
  measure<float>("f32", "max skipna", {M::max, std::nullopt, true}, false, side, only);
  measure<float>("f32", "min", {M::min, std::nullopt, false}, false, side, only);
  measure<std::uint16_t>("u16", "mean", {M::mean, std::nullopt, true}, false, side, only);
  measure<std::uint16_t>("u16", "mean, fill", {M::mean, std::uint16_t{7}, true}, false, side, only);
  measure<std::uint16_t>("u16", "max", {M::max, std::nullopt, true}, false, side, only);
  measure<std::uint8_t>("u8", "sum", {M::sum, std::nullopt, true}, false, side, only);
  measure<std::uint8_t>("u8", "mean", {M::mean, std::nullopt, true}, false, side, only);
  measure<std::int16_t>("i16", "min, fill", {M::min, std::int16_t{0}, true}, false, side, only);
  measure<std::int32_t>("i32", "mean", {M::mean, std::nullopt, true}, false, side, only);
  measure<std::int32_t>("i32", "max, fill", {M::max, 0, true}, false, side, only);
  measure<std::int64_t>("i64", "sum", {M::sum, std::nullopt, true}, false, side, only);
  measure<std::int64_t>("i64", "max", {M::max, std::nullopt, true}, false, side, only);
  return 0;
}
