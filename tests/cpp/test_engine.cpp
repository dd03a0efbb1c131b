// The engine against a slow reference: every window gathered in row-major
// order of its own indices and reduced by the plainest possible loop, then
// compared bit for bit with the engine on random small arrays of every type,
// method, fill value, skipna and memory layout, on pools of several sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/block_geometry.h"
#include "engine/element_values.h"
#include "engine/engine_driver.h"
#include "engine/piece_size.h"
#include "engine/row_path.h"
#include "engine/run_on_pool.h"
#include "engine/window_path.h"
#include "pool/worker_pool.h"
#include "runtime/fatal_error.h"
#include "test_support.h"

// The refused-allocation test asks for 2^62 bytes; the sanitizers' allocators
// must hand back null for it as the system allocator does.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace morvanel {
namespace {

using namespace testing_support;

using M = ReduceMethod;
using Blocks = std::vector<std::uint64_t>;

std::string describe(const Shape& shape) {
  std::string text = "(";
  for (std::size_t k = 0; k < shape.size(); ++k)
    text += (k ? ", " : "") + std::to_string(shape[k]);
  return text + ")";
}

/// Row-major successor of `index` within `extent`; false after the last one.
bool next_index(Shape& index, const Shape& extent) {
  for (std::size_t k = extent.size(); k-- > 0;) {
    if (++index[k] < extent[k]) return true;
    index[k] = 0;
  }
  return false;
}

std::uint64_t c_index(const Shape& index, const Shape& shape) {
  std::uint64_t flat = 0;
  for (std::size_t k = 0; k < shape.size(); ++k)
    flat = flat * shape[k] + index[k];
  return flat;
}

// ---------------------------------------------------------------------------
// The reference model.

/// Logical contents in row-major order, independent of any memory layout.
template <class T>
struct Logical {
  Shape shape;
  std::vector<T> values;
};

template <class T>
T reference_reduce(const std::vector<T>& window, const ReduceParams<T>& params) {
  if (params.method == M::nearest) return window.at(0);
  if constexpr (std::is_floating_point_v<T>) {
    if (!params.skipna && (params.method == M::max || params.method == M::min)) {
      for (T x : window) {
        if (std::isnan(x)) return x;
      }
    }
  }
  std::vector<T> taken;
  for (T x : window) {
    const bool is_nan_value = std::is_floating_point_v<T> && std::isnan(static_cast<double>(x));
    const bool skipped =
        params.skipna && (is_nan_value || (params.fill_value && x == *params.fill_value));
    if (!skipped) taken.push_back(x);
  }
  const T nothing = params.fill_value ? *params.fill_value : nothing_left<T>();
  switch (params.method) {
    case M::sum:
    case M::mean: {
      if (taken.empty()) return params.method == M::sum ? T{0} : nothing;
      double sum = 0.0;
      for (T x : taken)
        sum = sum + static_cast<double>(x);
      // element_from_f64 is pinned down by its own tables.
      return element_from_f64<T>(params.method == M::sum ? sum
                                                         : sum / static_cast<double>(taken.size()));
    }
    case M::max:
    case M::min: {
      if (taken.empty()) return nothing;
      T best = taken[0];
      for (T x : taken) {
        if (params.method == M::max ? x > best : x < best) best = x;
      }
      return best;
    }
    case M::nearest:
      break;
  }
  return window.at(0);
}

template <class T>
Logical<T> reference_block_reduce(const Logical<T>& input, const Blocks& blocks,
                                  const ReduceParams<T>& params) {
  Logical<T> out;
  Shape window;
  bool empty = false;
  for (std::size_t k = 0; k < input.shape.size(); ++k) {
    const std::uint64_t length = input.shape[k];
    empty |= length == 0;
    out.shape.push_back(length == 0 ? 0 : std::max<std::uint64_t>(1, length / blocks[k]));
    window.push_back(std::max<std::uint64_t>(1, std::min(length, blocks[k])));
  }
  if (empty) return out;
  Shape j = Shape::filled(out.shape.size(), 0);
  do {
    std::vector<T> elements;
    Shape d = Shape::filled(window.size(), 0);
    do {
      Shape at;
      for (std::size_t k = 0; k < window.size(); ++k)
        at.push_back(j[k] * window[k] + d[k]);
      elements.push_back(input.values[c_index(at, input.shape)]);
    } while (next_index(d, window));
    out.values.push_back(reference_reduce(elements, params));
  } while (next_index(j, out.shape));
  return out;
}

// ---------------------------------------------------------------------------
// Memory layouts of the same logical contents.

/// Axes nested in memory in `order` (outermost first), each walked backwards
/// where `reversed`, and spread `step` elements apart; the gaps hold a
/// sentinel that would change any result that read it.
struct Layout {
  std::string name;
  std::array<std::size_t, 4> order;
  std::array<bool, 4> reversed;
  std::array<std::uint64_t, 4> step;
};

Layout c_layout() {
  return {"C", {0, 1, 2, 3}, {}, {1, 1, 1, 1}};
}
Layout fortran_layout(std::size_t axes) {
  Layout layout{"Fortran", {}, {}, {1, 1, 1, 1}};
  for (std::size_t k = 0; k < axes; ++k)
    layout.order[k] = axes - 1 - k;
  return layout;
}
Layout reversed_layout() {
  return {"reversed", {0, 1, 2, 3}, {true, true, true, true}, {1, 1, 1, 1}};
}
Layout stepped_layout() {
  return {"stepped", {0, 1, 2, 3}, {}, {2, 3, 2, 2}};
}
Layout random_layout(std::size_t axes, std::mt19937_64& rng) {
  Layout layout{"mixed", {0, 1, 2, 3}, {}, {}};
  std::shuffle(layout.order.begin(), layout.order.begin() + axes, rng);
  for (std::size_t k = 0; k < 4; ++k) {
    layout.reversed[k] = rng() % 2 == 0;
    layout.step[k] = 1 + rng() % 3;
  }
  return layout;
}

template <class T>
T sentinel() {
  if constexpr (std::is_floating_point_v<T>) {
    return -std::numeric_limits<T>::quiet_NaN();
  } else {
    return std::numeric_limits<T>::max();
  }
}

template <class T>
struct Stored {
  std::vector<T> memory;
  StridedView<T> view;
};

template <class T>
Stored<T> store(const Logical<T>& input, const Layout& layout) {
  const std::size_t axes = input.shape.size();
  Stored<T> stored;
  Strides memory_strides = Strides::filled(axes, 0);
  std::int64_t span = 1;
  for (std::size_t i = axes; i-- > 0;) {
    const std::size_t k = layout.order[i];
    memory_strides[k] = span;
    span *= static_cast<std::int64_t>(input.shape[k] * layout.step[k]);
  }
  stored.memory.assign(static_cast<std::size_t>(std::max<std::int64_t>(span, 1)), sentinel<T>());
  std::int64_t origin = 0;
  stored.view.shape = input.shape;
  for (std::size_t k = 0; k < axes; ++k) {
    const std::int64_t stride = memory_strides[k] * static_cast<std::int64_t>(layout.step[k]);
    stored.view.strides.push_back(layout.reversed[k] ? -stride : stride);
    if (layout.reversed[k] && input.shape[k] > 0) {
      origin += static_cast<std::int64_t>(input.shape[k] - 1) * stride;
    }
  }
  stored.view.data = stored.memory.data() + origin;
  if (input.values.empty()) return stored;
  Shape index = Shape::filled(axes, 0);
  do {
    std::int64_t offset = origin;
    for (std::size_t k = 0; k < axes; ++k) {
      offset += static_cast<std::int64_t>(index[k]) * stored.view.strides[k];
    }
    stored.memory[static_cast<std::size_t>(offset)] = input.values[c_index(index, input.shape)];
  } while (next_index(index, input.shape));
  return stored;
}

// ---------------------------------------------------------------------------
// Running the engine and comparing.

template <class T>
ResultArray<T> run_engine(const StridedView<T>& view, const Blocks& blocks,
                          const ReduceParams<T>& params) {
  const ReduceMethod method = params.method;
  const std::optional<T> fill_value = params.fill_value;
  const bool skipna = params.skipna;
  return reduce_blocks(ReduceRequest<T>{view, blocks, method, fill_value, skipna});
}

template <class T>
std::string describe_call(const Logical<T>& input, const Blocks& blocks,
                          const ReduceParams<T>& params, const std::string& layout) {
  std::ostringstream text;
  text << ElementTraits<T>::name << " shape " << describe(input.shape) << " blocks (";
  for (std::uint64_t b : blocks)
    text << b << " ";
  text << ") method " << static_cast<int>(params.method) << " skipna " << params.skipna << " fill ";
  if (params.fill_value) {
    text << +*params.fill_value;
  } else {
    text << "none";
  }
  text << " layout " << layout;
  return text.str();
}

/// Whether `got` may stand for `want`. A NaN that came out of an f64 sum
/// (NaNs or opposite infinities entering a mean or sum) carries whatever sign
/// and payload the hardware and the compiler's operand order give it; only
/// its being a NaN is fixed. Everything else is compared bit for bit.
template <class T>
bool same_element(T got, T want, bool sum_nan_is_any) {
  if (bits_of(got) == bits_of(want)) return true;
  return sum_nan_is_any && is_nan(got) && is_nan(want);
}

/// Expects the engine's result to be `expected`, with C-order strides and a
/// buffer of exactly its elements.
template <class T>
::testing::AssertionResult same_result(const ResultArray<T>& got, const Logical<T>& expected,
                                       bool sum_nan_is_any = false) {
  if (!(got.shape() == expected.shape)) {
    return ::testing::AssertionFailure()
           << "shape " << describe(got.shape()) << ", want " << describe(expected.shape);
  }
  if (!(got.strides() == c_order_strides(expected.shape))) {
    return ::testing::AssertionFailure() << "strides are not C order";
  }
  if (got.length() != expected.values.size() || got.capacity() != got.length()) {
    return ::testing::AssertionFailure()
           << "length " << got.length() << ", want " << expected.values.size();
  }
  if (expected.values.empty()) {
    if (got.data() != nullptr) return ::testing::AssertionFailure() << "empty result has a buffer";
    return ::testing::AssertionSuccess();
  }
  for (std::size_t i = 0; i < expected.values.size(); ++i) {
    if (!same_element(got.data()[i], expected.values[i], sum_nan_is_any)) {
      return ::testing::AssertionFailure()
             << "element " << i << " is " << +got.data()[i] << " (bits " << std::hex
             << bits_of(got.data()[i]) << "), want " << std::dec << +expected.values[i] << " (bits "
             << std::hex << bits_of(expected.values[i]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

template <class T>
::testing::AssertionResult same_values(const Logical<T>& got, const Logical<T>& expected) {
  if (!(got.shape == expected.shape) || got.values.size() != expected.values.size()) {
    return ::testing::AssertionFailure() << "shape " << describe(got.shape);
  }
  for (std::size_t i = 0; i < expected.values.size(); ++i) {
    if (bits_of(got.values[i]) != bits_of(expected.values[i])) {
      return ::testing::AssertionFailure() << "element " << i << " is " << +got.values[i];
    }
  }
  return ::testing::AssertionSuccess();
}

template <class T>
void expect_engine_matches(const Logical<T>& input, const Blocks& blocks,
                           const ReduceParams<T>& params, const std::vector<Layout>& layouts) {
  const Logical<T> expected = reference_block_reduce(input, blocks, params);
  for (const Layout& layout : layouts) {
    const Stored<T> stored = store(input, layout);
    const bool sum_nan_is_any = params.method == M::mean || params.method == M::sum;
    EXPECT_TRUE(same_result(run_engine(stored.view, blocks, params), expected, sum_nan_is_any))
        << describe_call(input, blocks, params, layout.name);
  }
}

// ---------------------------------------------------------------------------
// Random inputs: values from a pool rich in ties, signed zeros, NaNs with
// various bits, infinities and range ends, plus some plain random numbers.

template <class T>
T random_value(std::mt19937_64& rng) {
  using Limits = std::numeric_limits<T>;
  if constexpr (std::is_floating_point_v<T>) {
    const T pool[] = {
        T(0.0),
        T(-0.0),
        T(1.0),
        T(-1.0),
        T(2.5),
        T(3.0),
        T(0.1),
        T(1e16),
        T(-1e16),
        Limits::max(),
        Limits::denorm_min(),
        Limits::infinity(),
        -Limits::infinity(),
        Limits::quiet_NaN(),
        -Limits::quiet_NaN(),
        std::bit_cast<T>(
            static_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(
                bits_of(Limits::quiet_NaN()) | 0x2A))};
    if (rng() % 3 == 0) {
      return static_cast<T>(std::uniform_real_distribution<double>(-100.0, 100.0)(rng));
    }
    return pool[rng() % std::size(pool)];
  } else {
    const T pool[] = {T(0),
                      T(1),
                      T(2),
                      T(3),
                      T(5),
                      Limits::min(),
                      Limits::max(),
                      T(Limits::max() - 1),
                      static_cast<T>(Limits::is_signed ? -1 : 7),
                      static_cast<T>(Limits::is_signed ? -2 : 9)};
    if (rng() % 3 == 0) return std::uniform_int_distribution<T>(Limits::min(), Limits::max())(rng);
    return pool[rng() % std::size(pool)];
  }
}

template <>
std::uint8_t random_value<std::uint8_t>(std::mt19937_64& rng) {
  const std::uint8_t pool[] = {0, 1, 2, 3, 5, 7, 9, 254, 255};
  if (rng() % 3 == 0) return static_cast<std::uint8_t>(rng());
  return pool[rng() % std::size(pool)];
}

template <class T>
Logical<T> random_input(std::mt19937_64& rng, std::uint64_t max_length) {
  Logical<T> input;
  const std::size_t axes = 1 + rng() % 4;
  for (std::size_t k = 0; k < axes; ++k) {
    input.shape.push_back(rng() % 40 == 0 ? 0 : 1 + rng() % max_length);
  }
  input.values.resize(element_count(input.shape));
  for (T& value : input.values)
    value = random_value<T>(rng);
  return input;
}

Blocks random_blocks(std::size_t axes, std::mt19937_64& rng) {
  Blocks blocks;
  const bool row_friendly = rng() % 2 == 0;  // leading blocks of 1 admit the row path
  for (std::size_t k = 0; k < axes; ++k) {
    blocks.push_back(row_friendly && k + 2 < axes ? 1 : 1 + rng() % 7);
  }
  return blocks;
}

template <class T>
std::optional<T> random_fill(const Logical<T>& input, std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return std::nullopt;
    case 1:
      if (!input.values.empty()) return input.values[rng() % input.values.size()];
      return std::nullopt;
    case 2:
      if constexpr (std::is_floating_point_v<T>) return std::numeric_limits<T>::quiet_NaN();
      return T{0};
    default:
      return random_value<T>(rng);
  }
}

/// `arrays` random inputs, each with every method and skipna, through the
/// C, Fortran, reversed, stepped and a random mixed layout.
template <class T>
void check_random_arrays(std::uint64_t seed, int arrays, std::uint64_t max_length) {
  std::mt19937_64 rng(seed);
  for (int n = 0; n < arrays; ++n) {
    const Logical<T> input = random_input<T>(rng, max_length);
    const std::size_t axes = input.shape.size();
    const Blocks blocks = random_blocks(axes, rng);
    const std::vector<Layout> layouts = {c_layout(), fortran_layout(axes), reversed_layout(),
                                         stepped_layout(), random_layout(axes, rng)};
    for (M method : {M::mean, M::max, M::min, M::sum, M::nearest}) {
      for (bool skipna : {true, false}) {
        expect_engine_matches(input, blocks,
                              ReduceParams<T>{method, random_fill(input, rng), skipna}, layouts);
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

template <class T>
class EngineTyped : public ::testing::Test {};
TYPED_TEST_SUITE(EngineTyped, ElementGTestTypes);

TYPED_TEST(EngineTyped, MatchesReferenceOnRandomArraysInEveryLayout) {
  check_random_arrays<TypeParam>(0x5eed0000 + sizeof(TypeParam), 250, 6);
}

// Pieces of work are cut differently for every worker count; the values
// must not notice. Larger arrays give the pool something to split.
TYPED_TEST(EngineTyped, IndependentOfWorkerCount) {
  for (std::size_t workers : {1, 2, 7}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    pool::OwnedWorkerPool pool = pool::make_worker_pool(workers);
    pool::run_in_pool(*pool, [&] { check_random_arrays<TypeParam>(0xc0ffee, 40, 11); });
  }
}

// The batch kernels fix row widths 1, 2, 4 and 8 at compile time, reduce up
// to 256 windows per pass and tile the window path by 256 lanes; pieces of
// work hold at least 16384 input elements, and off the last axis are cut by
// as many lanes as read that much, up to a tile. These shapes put every
// fixed width and a generic one on both paths, cross the batch and tile
// edges, cut pieces inside a tile and between single huge windows, and are
// large enough for the pool to cut into several pieces.
struct WideCase {
  Shape shape;
  Blocks blocks;
  // Values of a plain distribution, NaNs rare: most tiles have nothing to
  // skip and take the unskipped lanes, a few do not.
  bool rare_skips = false;
};

/// A value of a plain distribution: for the floats one in 400 a NaN.
template <class T>
T plain_value(std::mt19937_64& rng) {
  if constexpr (std::is_floating_point_v<T>) {
    if (rng() % 400 == 0) return std::numeric_limits<T>::quiet_NaN();
    return static_cast<T>(std::uniform_real_distribution<double>(-100.0, 100.0)(rng));
  } else {
    return static_cast<T>(rng());
  }
}

const WideCase kWideCases[] = {
    {{3, 8 * 300 + 5}, {2, 8}},  // width 8, 300 windows a row
    {{5, 4 * 270}, {2, 4}},      // width 4
    {{2, 2 * 520 + 1}, {2, 2}},  // width 2, a trailing column never read
    {{4, 600}, {3, 1}},          // width 1
    {{2, 3 * 280}, {1, 3}},      // a generic width
    {{520, 3}, {2, 2}},          // transposed: 260 lanes down the first axis
    {{600, 4, 2}, {2, 2, 1}},    // a leading block above 1: window path
    {{700}, {2}},                // 1-D
    {{70, 1100}, {2, 2}},        // several pieces of work
    {{12, 4 * 70}, {4, 4}},      // square windows: transposed, lanes walk whole windows
    {{24, 8 * 40}, {8, 8}},
    {{480, 70}, {1, 70}},          // transposed: cut every 234 lanes, inside a tile
    {{3, 16384}, {1, 16384}},      // a few huge windows, cut one by one
    {{2, 2, 8192}, {1, 2, 8192}},  // the same over two axes
    // Channels-last images: the channels folded into the lanes.
    {{6, 2 * 90, 3}, {2, 2, 1}},
    {{4, 3 * 40, 4}, {3, 3, 1}},
    {{4, 2 * 70, 2}, {2, 2, 1}, true},
    // Rows of other widths: transposed blocks of lanes' rows (f32, f64),
    // the expanded accumulator row (the integers).
    {{6, 3 * 90}, {3, 3}},
    {{10, 5 * 40}, {5, 5}},
    {{32, 16 * 12}, {16, 16}},
    {{2, 11 * 40}, {1, 11}},
    {{4, 8, 120}, {4, 1, 1}},     // time: neighbouring lanes, windows down the first axis
    {{4, 6, 2 * 80}, {2, 2, 2}},  // windows over three axes
    {{4, 2 * 300}, {2, 2}, true},
    {{6, 3 * 100}, {3, 3}, true},
    {{8, 8 * 40}, {8, 8}, true},
};

template <class T>
void check_wide_arrays(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (const WideCase& c : kWideCases) {
    Logical<T> input{c.shape, std::vector<T>(element_count(c.shape))};
    for (T& value : input.values)
      value = c.rare_skips ? plain_value<T>(rng) : random_value<T>(rng);
    const std::size_t axes = c.shape.size();
    const std::vector<Layout> layouts = {c_layout(), fortran_layout(axes), reversed_layout(),
                                         stepped_layout(), random_layout(axes, rng)};
    for (M method : {M::mean, M::max, M::min, M::sum, M::nearest}) {
      for (bool skipna : {true, false}) {
        expect_engine_matches(input, c.blocks,
                              ReduceParams<T>{method, random_fill(input, rng), skipna}, layouts);
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TYPED_TEST(EngineTyped, MatchesReferenceAcrossBatchesTilesAndPieces) {
  for (std::size_t workers : {2, 7}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    pool::OwnedWorkerPool pool = pool::make_worker_pool(workers);
    pool::run_in_pool(*pool, [&] { check_wide_arrays<TypeParam>(0xba7c4 + workers); });
  }
}

// On workers with the least stack the pool gives, whatever kernels and
// pieces a call needs.
TYPED_TEST(EngineTyped, MatchesReferenceOnTheLeastWorkerStack) {
  pool::OwnedWorkerPool pool = pool::make_worker_pool(7, 1);
  pool::run_in_pool(*pool, [&] { check_wide_arrays<TypeParam>(0x57ac4); });
}

// How the window path cuts its pairs for the pool, seen from the pieces it
// hands to run_on_pool: windows of a piece's least input or more are cut one
// by one and spread over the workers, while small windows off the last axis
// keep whole tiles of lanes.
struct CutCase {
  const char* name;
  Shape shape;  // stored in Fortran order: the lane axis is the first
  Blocks blocks;
  std::uint64_t lane_unit;  // pieces start on these, and end on them or at the last lane
  std::uint64_t pieces;     // at least this many
};

TEST(WindowPath, CutsPiecesByTheInputTheyRead) {
  const CutCase cases[] = {
      {"16 huge windows", {16, 20000}, {1, 20000}, 1, 16},
      {"windows of 70 elements", {600, 70}, {1, 70}, 234, 2},
      {"2x2 windows keep tiles", {4096, 64}, {2, 2}, 256, 8},
  };
  pool::OwnedWorkerPool pool = pool::make_worker_pool(7);
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Logical<float> input{c.shape, std::vector<float>(element_count(c.shape), 1.0f)};
    const Stored<float> stored = store(input, fortran_layout(c.shape.size()));
    Shape window;
    for (std::size_t k = 0; k < c.shape.size(); ++k)
      window.push_back(std::min(c.shape[k], c.blocks[k]));
    ResultArray<float> result = zeros_array<float>(compute_out_shape(c.shape, c.blocks));
    const MutableStridedView<float> output{result.data(), result.shape(), result.strides()};
    const WindowGrid<float> grid = split_into_windows(stored.view, window);
    const WindowPiece<float> whole = whole_window_piece(output, grid);
    ASSERT_EQ(whole.lane_axis, 0u);

    // Each piece is recorded, then waits (a bounded while) until some other
    // thread has run a piece too: pieces that one worker ran one after
    // another fail the test instead of hanging it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint64_t, Shape>> pieces;  // first output offset, extent
    std::set<std::thread::id> threads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    run_on_pool(*pool, whole, [&](const WindowPiece<float>& piece) {
      std::unique_lock lock(mutex);
      pieces.emplace_back(piece.first_output - output.data, piece.extent);
      threads.insert(std::this_thread::get_id());
      changed.notify_all();
      changed.wait_until(lock, deadline, [&] { return threads.size() >= 2; });
    });
    EXPECT_GE(pieces.size(), c.pieces);
    EXPECT_GE(threads.size(), 2u) << "every piece ran on one thread";

    std::vector<int> written(element_count(output.shape), 0);
    for (const auto& [offset, extent] : pieces) {
      const std::uint64_t lane = offset / static_cast<std::uint64_t>(output.strides[0]);
      EXPECT_EQ(lane % c.lane_unit, 0u) << "a piece starts at lane " << lane;
      const std::uint64_t end = lane + extent[0];
      EXPECT_TRUE(end % c.lane_unit == 0 || end == output.shape[0]) << "one ends at " << end;
      Shape index = Shape::filled(extent.size(), 0);
      do {
        std::uint64_t at = offset;
        for (std::size_t k = 0; k < extent.size(); ++k)
          at += index[k] * static_cast<std::uint64_t>(output.strides[k]);
        ++written.at(at);
      } while (next_index(index, extent));
    }
    EXPECT_EQ(std::count(written.begin(), written.end(), 1), std::ssize(written))
        << "every pair in exactly one piece";
  }
}

// A piece of at least twice min_pairs pairs is halved at half the units of
// its first axis of more than one, rounded down: the halves may be unequal,
// and one may hold fewer than min_pairs.
TEST(WindowPath, HalvesAPieceAtHalfItsUnits) {
  struct Case {
    const char* name;
    Shape extent;
    std::uint64_t min_pairs;
    std::uint64_t lane_unit;  // along axis 1
    Shape first;
    Shape second;
    bool second_splits;  // the first half never does here
  } cases[] = {
      {"3 rows of 600", {3, 600}, 800, 1, {1, 600}, {2, 600}, false},
      // The first half is a single unit; the second is two, and large enough.
      {"one row, the last unit short", {1, 600}, 100, 256, {1, 256}, {1, 344}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(element_count(c.extent));
    std::vector<float> in(4 * out.size());
    const MutableStridedView<float> result{
        out.data(), c.extent, {static_cast<std::int64_t>(c.extent[1]), 1}};
    WindowGrid<float> grid;
    grid.grid_strides = {static_cast<std::int64_t>(4 * c.extent[1]), 2};
    const WindowPiece<float> whole{&result,  &grid,       out.data(), in.data(),
                                   c.extent, c.min_pairs, 1,          c.lane_unit};
    ASSERT_TRUE(whole.can_split());
    const auto [first, second] = whole.split();
    EXPECT_EQ(first.extent, c.first);
    EXPECT_EQ(second.extent, c.second);
    const std::uint64_t axis = c.first[0] != c.extent[0] ? 0 : 1;
    EXPECT_EQ(second.first_output - first.first_output,
              static_cast<std::int64_t>(c.first[axis]) * result.strides[axis]);
    EXPECT_EQ(second.first_window - first.first_window,
              static_cast<std::int64_t>(c.first[axis]) * grid.grid_strides[axis]);
    EXPECT_FALSE(first.can_split());
    EXPECT_EQ(second.can_split(), c.second_splits);
  }
}

// Narrow integer sums run in int32 up to the window size where they could
// leave its range, and in f64 beyond: at and past that edge, windows of the
// type's extreme value must still average to it.
template <class T>
void expect_extreme_means(std::uint64_t window_size) {
  const T extreme =
      std::is_signed_v<T> ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  const Logical<T> input{{2, window_size}, std::vector<T>(2 * window_size, extreme)};
  for (const Layout& layout : {c_layout(), fortran_layout(2)}) {
    const Stored<T> stored = store(input, layout);
    EXPECT_TRUE(
        same_result(run_engine(stored.view, {1, window_size}, {M::mean, std::nullopt, true}),
                    Logical<T>{{2, 1}, {extreme, extreme}}))
        << ElementTraits<T>::name << " window " << window_size << " " << layout.name;
  }
}

TEST(Engine, IntegerSumsAtTheirRangeEdge) {
  expect_extreme_means<std::uint16_t>(32768);  // 32768 * 65535 < 2^31
  expect_extreme_means<std::uint16_t>(32769);
  expect_extreme_means<std::int16_t>(65535);  // 65535 * 32768 < 2^31
  expect_extreme_means<std::int16_t>(65536);
}

// Means of narrow integers over windows of 2, 4 and 8 elements round half to
// even from an exact quotient, also below zero and at the type's limits.
TEST(Engine, NarrowIntegerMeansRoundHalfToEven) {
  struct Case {
    std::vector<std::int16_t> window;
    std::int16_t mean;
  };
  const Case cases[] = {
      {{1, 2}, 2},
      {{2, 3}, 2},
      {{-1, 0}, 0},
      {{-3, 0}, -2},
      {{-2, -3}, -2},
      {{-1, -2}, -2},
      {{5, 5, 5, 6}, 5},
      {{5, 5, 6, 6}, 6},
      {{-5, -5, -6, -6}, -6},
      {{-7, -7, -6, -6}, -6},
      {{-32768, -32768, -32768, -32767}, -32768},
      {{32767, 32767, 32767, 32766}, 32767},
      {{32767, 32767, 32766, 32766}, 32766},
      {{0, 0, 0, 0, 0, 0, 0, 4}, 0},
      {{0, 0, 0, 0, 0, 0, 0, 12}, 2},
      {{0, 0, 0, 0, 0, 0, 0, -12}, -2},
  };
  for (const Case& c : cases) {
    const std::uint64_t n = c.window.size();
    // Two windows a row, the second a copy, so the batch has more than one lane.
    Logical<std::int16_t> input{{1, 2 * n}, c.window};
    input.values.insert(input.values.end(), c.window.begin(), c.window.end());
    const Logical<std::int16_t> expected{{1, 2}, {c.mean, c.mean}};
    for (const Layout& layout : {c_layout(), fortran_layout(2), reversed_layout()}) {
      const Stored<std::int16_t> stored = store(input, layout);
      EXPECT_TRUE(
          same_result(run_engine(stored.view, {1, n}, {M::mean, std::nullopt, true}), expected))
          << "window of " << n << " starting " << c.window[0] << ", " << layout.name;
    }
  }
  // u8: 254.5 rounds to 254, 253.5 to 254.
  const Logical<std::uint8_t> bytes{{1, 4}, {254, 255, 253, 254}};
  EXPECT_TRUE(
      same_result(run_engine(store(bytes, c_layout()).view, {1, 2}, {M::mean, std::nullopt, false}),
                  Logical<std::uint8_t>{{1, 2}, {254, 254}}));
}

// ---------------------------------------------------------------------------
// Worked examples, each through every layout: the values are logical, so
// the row path (C order) and the window path (the others) must give them.

std::vector<double> iota(std::size_t count) {
  std::vector<double> values(count);
  std::iota(values.begin(), values.end(), 0.0);
  return values;
}

const double kNaNa = std::bit_cast<double>(std::uint64_t{0xFFF8000000000005});
const double kNaNb = std::bit_cast<double>(std::uint64_t{0x7FF800000000BEEF});

std::vector<double> with_nans_outside_blocks() {
  // Shape (5, 7) with blocks (2, 3): row 4 and column 6 belong to no window.
  std::vector<double> values = iota(35);
  for (std::size_t c = 0; c < 7; ++c)
    values[4 * 7 + c] = kNaNa;
  for (std::size_t r = 0; r < 5; ++r)
    values[r * 7 + 6] = kNaNb;
  return values;
}

struct Worked {
  const char* name;
  Shape shape;
  std::vector<double> values;
  Blocks blocks;
  M method;
  bool skipna;
  Shape out_shape;
  std::vector<double> expected;
};

TEST(Engine, WorkedExamplesOnEveryLayout) {
  const std::vector<Worked> cases = {
      {"2-D mean", {4, 6}, iota(24), {2, 3}, M::mean, true, {2, 2}, {4, 7, 16, 19}},
      {"2-D sum", {4, 6}, iota(24), {2, 3}, M::sum, true, {2, 2}, {24, 42, 96, 114}},
      {"2-D nearest", {4, 6}, iota(24), {2, 3}, M::nearest, true, {2, 2}, {0, 3, 12, 15}},
      {"windows stay in their plane",
       {2, 4, 4},
       iota(32),
       {1, 2, 2},
       M::sum,
       true,
       {2, 2, 2},
       {10, 18, 42, 50, 74, 82, 106, 114}},
      {"sum in visiting order", {2, 2}, {1e16, 1, -1e16, 1}, {2, 2}, M::sum, true, {1, 1}, {1.0}},
      {"max keeps the first NaN",
       {2, 2},
       {1, kNaNa, kNaNb, 5},
       {2, 2},
       M::max,
       false,
       {1, 1},
       {kNaNa}},
      {"min keeps the first NaN",
       {2, 2},
       {1, kNaNb, kNaNa, 5},
       {2, 2},
       M::min,
       false,
       {1, 1},
       {kNaNb}},
      {"partial blocks never read, max",
       {5, 7},
       with_nans_outside_blocks(),
       {2, 3},
       M::max,
       false,
       {2, 2},
       {9, 12, 23, 26}},
      {"partial blocks never read, sum",
       {5, 7},
       with_nans_outside_blocks(),
       {2, 3},
       M::sum,
       false,
       {2, 2},
       {27, 45, 111, 129}},
      {"axes shorter than blocks", {3, 2}, iota(6), {5, 5}, M::sum, true, {1, 1}, {15}},
      {"a single output row",
       {2, 8},
       iota(16),
       {2, 2},
       M::mean,
       true,
       {1, 4},
       {4.5, 6.5, 8.5, 10.5}},
      {"runs cut mid-plane",
       {3, 4, 2},
       iota(24),
       {1, 2, 1},
       M::sum,
       true,
       {3, 2, 2},
       {2, 4, 10, 12, 18, 20, 26, 28, 34, 36, 42, 44}},
      {"1-D tail never read", {7}, {0, 1, 2, 3, 4, 5, kNaNa}, {3}, M::max, false, {2}, {2, 5}},
      {"1-D tail never read, sum",
       {7},
       {0, 1, 2, 3, 4, 5, kNaNa},
       {3},
       M::sum,
       false,
       {2},
       {3, 12}},
      {"block larger than the axis", {5}, iota(5), {10}, M::mean, true, {1}, {2}},
      {"one block over everything", {4, 6}, iota(24), {4, 6}, M::mean, true, {1, 1}, {11.5}},
      {"blocks of 1 copy", {4, 6}, iota(24), {1, 1}, M::nearest, true, {4, 6}, iota(24)},
      {"reversed view, nearest", {6}, {5, 4, 3, 2, 1, 0}, {2}, M::nearest, true, {3}, {5, 3, 1}},
      {"transposed view, nearest",
       {4, 4},
       {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
       {2, 2},
       M::nearest,
       true,
       {2, 2},
       {0, 8, 2, 10}},
      {"every element written",
       {5, 7, 3},
       std::vector<double>(105, 1.0),
       {2, 3, 2},
       M::sum,
       true,
       {2, 2, 1},
       {12, 12, 12, 12}},
      {"leading block above 1",
       {4, 2, 2},
       iota(16),
       {2, 1, 2},
       M::sum,
       true,
       {2, 2, 1},
       {0 + 1 + 4 + 5, 2 + 3 + 6 + 7, 8 + 9 + 12 + 13, 10 + 11 + 14 + 15}},
  };
  pool::OwnedWorkerPool seven = pool::make_worker_pool(7);
  for (const Worked& c : cases) {
    SCOPED_TRACE(c.name);
    const Logical<double> input{c.shape, c.values};
    const Logical<double> expected{c.out_shape, c.expected};
    const ReduceParams<double> params{c.method, std::nullopt, c.skipna};
    ASSERT_TRUE(same_values(reference_block_reduce(input, c.blocks, params), expected));
    for (const Layout& layout :
         {c_layout(), fortran_layout(c.shape.size()), reversed_layout(), stepped_layout()}) {
      const Stored<double> stored = store(input, layout);
      EXPECT_TRUE(same_result(run_engine(stored.view, c.blocks, params), expected)) << layout.name;
      pool::run_in_pool(*seven, [&] {
        EXPECT_TRUE(same_result(run_engine(stored.view, c.blocks, params), expected))
            << layout.name << " on 7 workers";
      });
    }
  }
}

// Zero strides (a broadcast input) are walked by index like any other view.
TEST(Engine, BroadcastViews) {
  const double one_value[] = {1.5};
  const StridedView<double> everywhere{one_value, {3, 5}, {0, 0}};
  EXPECT_TRUE(same_result(run_engine(everywhere, {2, 2}, {M::sum, std::nullopt, true}),
                          Logical<double>{{1, 2}, {6, 6}}));
  const std::int32_t row[] = {1, 2, 3, 4};
  const StridedView<std::int32_t> repeated_row{row, {3, 4}, {0, 1}};
  EXPECT_TRUE(same_result(run_engine(repeated_row, {2, 2}, {M::sum, std::nullopt, true}),
                          Logical<std::int32_t>{{1, 2}, {6, 14}}));
}

// ---------------------------------------------------------------------------
// Zero-length axes are settled before any window: the axis keeps length 0,
// the others get out_shape, and nothing is allocated or read.

TEST(Engine, ZeroLengthAxesOnBothPaths) {
  struct ZeroCase {
    Shape shape;
    Blocks blocks;
    Shape result_shape;
  } cases[] = {
      {{0}, {3}, {0}},                             // 1-D: window path
      {{0, 5}, {1, 2}, {0, 2}},                    // row path candidate
      {{3, 0}, {2, 2}, {1, 0}},                    // row path candidate
      {{0, 0}, {4, 4}, {0, 0}},                    //
      {{2, 0, 4}, {2, 1, 1}, {1, 0, 4}},           // leading block above 1: window path
      {{4, 0, 3, 2}, {1, 1, 2, 2}, {4, 0, 1, 1}},  // row path candidate
  };
  for (const ZeroCase& c : cases) {
    SCOPED_TRACE(describe(c.shape));
    const Logical<float> input{c.shape, {}};
    for (const Layout& layout : {c_layout(), fortran_layout(c.shape.size()), stepped_layout()}) {
      const Stored<float> stored = store(input, layout);
      for (M method : {M::mean, M::nearest}) {
        const ResultArray<float> result = run_engine(stored.view, c.blocks, {method, 1.0f, true});
        EXPECT_TRUE(same_result(result, Logical<float>{c.result_shape, {}})) << layout.name;
      }
    }
    // Nothing is read, so no memory at all will do.
    const StridedView<float> no_memory{nullptr, c.shape, c_order_strides(c.shape)};
    EXPECT_TRUE(same_result(run_engine(no_memory, c.blocks, {M::sum, std::nullopt, false}),
                            Logical<float>{c.result_shape, {}}));
  }
}

// ---------------------------------------------------------------------------
// A result the heap refuses is reported, not fatal; a size that cannot even
// be expressed is a broken invariant.

TEST(Engine, RefusedResultAllocation) {
  const std::uint8_t byte = 0;
  const std::uint64_t side = std::uint64_t{1} << 31;
  const StridedView<std::uint8_t> huge{&byte, {side, side}, {0, 0}};
  try {
    run_engine(huge, {1, 1}, {M::mean, std::nullopt, true});
    ADD_FAILURE() << "a 2^62-byte result was allocated";
  } catch (const ResultAllocationRefused& refused) {
    EXPECT_EQ(refused.bytes, std::uint64_t{1} << 62);
  }

  const double value = 0.0;
  const StridedView<double> too_many_bytes{&value, {side, side}, {0, 0}};
  EXPECT_THROW(run_engine(too_many_bytes, {1, 1}, {M::mean, std::nullopt, true}), FatalError);
  const std::uint64_t wide = std::uint64_t{1} << 32;
  const StridedView<std::uint8_t> too_many_elements{&byte, {wide, wide, wide}, {0, 0, 0}};
  EXPECT_THROW(run_engine(too_many_elements, {1, 1, 1}, {M::sum, std::nullopt, true}), FatalError);
}

// ---------------------------------------------------------------------------
// Path choice.

TEST(Engine, PathChoice) {
  const double d = 0.0;
  struct PathCase {
    const char* name;
    Shape shape;
    Strides strides;
    Blocks blocks;
    bool row_path;
  } cases[] = {
      {"1-D is never rows", {6}, {1}, {2}, false},
      {"2-D C order", {4, 6}, {6, 1}, {2, 3}, true},
      {"2-D Fortran order", {4, 6}, {1, 4}, {2, 3}, false},
      {"reversed rows", {4, 6}, {-6, 1}, {2, 3}, false},
      {"reversed columns", {4, 6}, {6, -1}, {2, 3}, false},
      {"stepped columns", {4, 6}, {12, 2}, {2, 3}, false},
      {"stepped rows", {4, 6}, {12, 1}, {2, 3}, false},
      {"zero stride", {4, 6}, {0, 1}, {2, 3}, false},
      {"one row, any row stride", {1, 8}, {999, 1}, {1, 2}, true},
      {"3-D, leading block 1", {2, 4, 6}, {24, 6, 1}, {1, 2, 3}, true},
      {"3-D, leading block 2", {2, 4, 6}, {24, 6, 1}, {2, 2, 3}, false},
      {"length-1 axis, any stride", {2, 1, 6}, {6, 12345, 1}, {1, 1, 3}, true},
      {"length-1 last axis", {4, 6, 1}, {6, 1, 77}, {1, 2, 1}, true},
      {"4-D C order", {2, 3, 4, 5}, {60, 20, 5, 1}, {1, 1, 2, 2}, true},
      {"zero length counts as contiguous", {0, 5}, {7, 3}, {1, 2}, true},
  };
  for (const PathCase& c : cases) {
    const StridedView<double> view{&d, c.shape, c.strides};
    EXPECT_EQ(can_reduce_rows_contiguous(view, c.blocks), c.row_path) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The row kernel's own guards, which no input can reach.

TEST(RowKernel, SliceOutsideTheInputIsFatal) {
  const std::vector<double> data(11, 1.0);  // a 3 x 4 matrix missing its last element
  double out[2] = {};
  const ReduceMethod method = M::sum;
  const std::optional<double> fill;
  const bool skipna = true;
  const RowKernelContext<double> context{1,           3, 3,      2,    data.data(),
                                         data.size(), 4, method, fill, skipna};
  try {
    reduce_rows_contiguous(RowTask<double>{out, 2, 2, 0}, context);
    ADD_FAILURE() << "read past the input";
  } catch (const FatalError& error) {
    EXPECT_NE(error.message().find("window row slices lie within the input"), std::string::npos)
        << error.message();
    EXPECT_NE(error.message().find("ends at 12"), std::string::npos) << error.message();
  }
}

TEST(RowKernel, ShapeMustMatchBuffer) {
  ZeroedBuffer<float> buffer = allocate_zeroed<float>(5);
  try {
    array_from_buffer<float>({2, 3}, std::move(buffer), 5);
    ADD_FAILURE() << "a (2, 3) result over 5 elements";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message().rfind("out_shape matches buffer: ", 0), 0u) << error.message();
  }
}

}  // namespace
}  // namespace morvanel
