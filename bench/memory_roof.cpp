// The memory-read roof: how fast this machine reads a buffer once, with a
// given number of threads, in 256-bit AVX2 loads. Prints the best bandwidth
// of the passes in bytes per second. Build with -mavx2 (bench/run.sh does).
//   memory_roof BYTES THREADS PASSES
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kVector = 32;         // bytes of one AVX2 load
constexpr std::size_t kStep = 4 * kVector;  // four loads per iteration
constexpr std::size_t kHugePage = 2 << 20;  // NumPy hints huge pages for large arrays too

// Four independent accumulators, so that the loop waits on loads and not on
// one chain of additions.
std::int64_t read_range(const std::uint8_t* begin, const std::uint8_t* end) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (const std::uint8_t* p = begin; p < end; p += kStep) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + kVector)));
    c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 2 * kVector)));
    d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 3 * kVector)));
  }
  const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
  return _mm256_extract_epi64(sum, 0) + _mm256_extract_epi64(sum, 1) +
         _mm256_extract_epi64(sum, 2) + _mm256_extract_epi64(sum, 3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: memory_roof BYTES THREADS PASSES\n");
    return 2;
  }
  if (!__builtin_cpu_supports("avx2")) {
    std::fprintf(stderr, "memory_roof: this processor has no AVX2\n");
    return 1;
  }
  const std::size_t threads = std::max<std::size_t>(1, std::strtoull(argv[2], nullptr, 10));
  const int passes = std::max(1, std::atoi(argv[3]));
  // Every thread's share is a whole number of iterations.
  const std::size_t unit = kStep * threads;
  const std::size_t bytes =
      std::max<std::size_t>(unit, std::strtoull(argv[1], nullptr, 10) / unit * unit);
  const std::size_t share = bytes / threads;
  void* memory = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
  if (memory == nullptr) {
    std::fprintf(stderr, "memory_roof: cannot allocate %zu bytes\n", bytes);
    return 1;
  }
  madvise(memory, bytes, MADV_HUGEPAGE);
  auto* buffer = static_cast<std::uint8_t*>(memory);

  // The threads live for the whole run and meet at a barrier before and
  // after each pass, so that a pass times reads, not thread start-up. Each
  // thread writes its own share first, as a NumPy array's pages are touched
  // before the array is reduced.
  using Clock = std::chrono::steady_clock;
  std::vector<std::int64_t> sums(threads);
  Clock::time_point start;
  double best = 0;
  std::barrier meet(static_cast<std::ptrdiff_t>(threads));
  auto work = [&](std::size_t t) {
    std::uint8_t* begin = buffer + share * t;
    for (std::size_t i = 0; i < share; ++i)
      begin[i] = static_cast<std::uint8_t>(i);
    for (int pass = -1; pass < passes; ++pass) {  // pass -1 warms up
      meet.arrive_and_wait();
      if (t == 0) start = Clock::now();
      meet.arrive_and_wait();
      sums[t] += read_range(begin, begin + share);
      meet.arrive_and_wait();
      if (t == 0 && pass >= 0) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, static_cast<double>(bytes) / seconds);
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t)
    pool.emplace_back(work, t);
  work(0);
  for (auto& thread : pool)
    thread.join();

  // The sums are printed to standard error only if they are impossible, so
  // that the compiler must keep the loads.
  std::int64_t total = 0;
  for (std::int64_t s : sums)
    total += s;
  if (total == 1) std::fprintf(stderr, "%lld\n", static_cast<long long>(total));
  std::free(memory);
  std::printf("%.0f\n", best);
  return 0;
}
