// The batch kernels alone, on one thread, over input that stays in cache:
// how many bytes of input each family and lane reduces per second when
// memory is not the limit. A kernel far above the memory roof leaves the
// roof as its bound; one near it is worth working on.
//
//   g++ -O2 -std=c++20 -Isrc bench/batch_kernels.cpp BUILD/libmorvanel_engine.a -pthread
//   ./a.out [FILTER]      (FILTER: a substring of the case names)
//
// The geometries are those the paths make (window_path.cpp, row_path.cpp):
// one batch per call, as many calls as a pass over the input needs. Read
// the ratios between cases and builds, not the times: the machine is shared.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/window_batch.h"

namespace morvanel {
namespace {

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// A batch layout: lanes, their stride and grain, the window's axes
/// (extent, stride), and the input's span in elements.
struct Layout {
  std::string name;
  std::int64_t lane_stride;
  std::uint64_t grain;
  std::vector<std::pair<std::uint64_t, std::int64_t>> axes;
  std::size_t lanes;
  std::size_t span;
};

/// Layouts over about `elements` elements of input.
std::vector<Layout> layouts(std::size_t elements) {
  std::vector<Layout> out;
  for (std::uint64_t b : {2, 3, 4, 5, 8, 16, 64}) {
    const std::size_t lanes = std::max<std::size_t>(1, elements / (b * b));
    out.push_back({"C " + std::to_string(b) + "x" + std::to_string(b),
                   static_cast<std::int64_t>(b),
                   1,
                   {{b, static_cast<std::int64_t>(lanes * b)}, {b, 1}},
                   lanes,
                   lanes * b * b});
  }
  {
    const std::size_t lanes = elements / 2;
    out.push_back({"C 1x2 (last axis only)", 2, 1, {{2, 1}}, lanes, lanes * 2});
    out.push_back({"C 2x1 (leading axis only)",
                   1,
                   1,
                   {{2, static_cast<std::int64_t>(lanes)}},
                   lanes,
                   lanes * 2});
  }
  {
    const std::size_t lanes = elements / 4;
    out.push_back(
        {"time (4,1,1)", 1, 1, {{4, static_cast<std::int64_t>(lanes)}}, lanes, lanes * 4});
  }
  for (std::uint64_t b : {2, 3}) {
    // 256 lanes down the first axis of a transposed array, as a tile.
    const std::size_t lanes = 256;
    const std::size_t rows = std::max<std::size_t>(1, elements / (lanes * b * b));
    out.push_back({"transposed " + std::to_string(b) + "x" + std::to_string(b) + " (one tile)",
                   static_cast<std::int64_t>(b),
                   1,
                   {{b, 1}, {b, static_cast<std::int64_t>(lanes * b)}},
                   lanes,
                   lanes * b * b * rows});
  }
  {
    const std::size_t pixels = elements / 12;
    out.push_back({"channels-last 2x2x1, 3 channels",
                   6,
                   3,
                   {{2, static_cast<std::int64_t>(pixels * 6)}, {2, 3}},
                   pixels * 3,
                   pixels * 12});
  }
  {
    const std::size_t lanes = elements / 8;
    out.push_back({"stepped 2x2",
                   4,
                   1,
                   {{2, static_cast<std::int64_t>(lanes * 4)}, {2, 2}},
                   lanes,
                   lanes * 8});
  }
  return out;
}

template <class T>
void run_type(const char* type_name, std::string_view filter) {
  constexpr std::size_t kBytes = 1 << 20;  // in L2 with the results
  const std::size_t elements = kBytes / sizeof(T);
  std::mt19937_64 rng(7);
  for (const Layout& layout : layouts(elements)) {
    std::vector<T> input(layout.span + 64);
    for (T& x : input)
      x = static_cast<T>(rng() % 200);
    std::vector<T> out(layout.lanes);
    BatchGeometry geometry;
    geometry.lane_stride = layout.lane_stride;
    geometry.grain = layout.grain;
    for (const auto& [extent, stride] : layout.axes) {
      geometry.add_axis(extent, stride);
      geometry.window_size *= extent;
    }
    // The rows a pass takes: the span over what one batch reads.
    std::uint64_t per_call = layout.lanes * geometry.window_size;
    const std::size_t calls = std::max<std::size_t>(1, layout.span / per_call);
    for (ReduceMethod method : {ReduceMethod::mean, ReduceMethod::max, ReduceMethod::sum}) {
      for (bool skipna : {true, false}) {
        const char* method_name = method == ReduceMethod::mean  ? "mean"
                                  : method == ReduceMethod::max ? "max"
                                                                : "sum";
        const std::string name = std::string(type_name) + " " + layout.name + " " + method_name +
                                 (skipna ? "" : ", skipna=False");
        if (name.find(filter) == std::string::npos) continue;
        const ReduceParams<T> params{method, std::nullopt, skipna};
        const BatchKernel<T> kernel = make_batch_kernel(params, geometry);
        double best = 1e30;
        for (int round = 0; round < 7; ++round) {
          const double start = thread_seconds();
          int repeats = 0;
          do {
            for (std::size_t c = 0; c < calls; ++c)
              run_batch_kernel(kernel, input.data(), layout.lanes, out.data(), 1);
            ++repeats;
          } while (thread_seconds() - start < 0.02);
          best = std::min(best, (thread_seconds() - start) / repeats);
        }
        const double bytes = static_cast<double>(calls * per_call * sizeof(T));
        std::printf("%-58s family %d  %7.2f GB/s\n", name.c_str(),
                    static_cast<int>(kernel.plan.family), bytes / best / 1e9);
      }
    }
  }
}

}  // namespace
}  // namespace morvanel

int main(int argc, char** argv) {
  const std::string_view filter = argc > 1 ? argv[1] : "";
  std::printf("AVX2 kernels: %s\n", morvanel::batch_kernels_use_avx2() ? "yes" : "no");
  morvanel::run_type<std::uint8_t>("u8", filter);
  morvanel::run_type<std::uint16_t>("u16", filter);
  morvanel::run_type<std::int16_t>("i16", filter);
  morvanel::run_type<std::int32_t>("i32", filter);
  morvanel::run_type<std::int64_t>("i64", filter);
  morvanel::run_type<float>("f32", filter);
  morvanel::run_type<double>("f64", filter);
}
