// The memory-read roof: how fast this machine reads a buffer once, with a
// given number of threads. Prints the best bandwidth in bytes per second.
//   memory_roof BYTES THREADS REPEATS
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Four independent accumulators so the loop is bound by loads, not by the
// latency of one addition chain; the compiler vectorises it.
std::uint64_t read_range(const std::uint64_t* data, std::size_t count) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    a += data[i];
    b += data[i + 1];
    c += data[i + 2];
    d += data[i + 3];
  }
  for (; i < count; ++i)
    a += data[i];
  return a + b + c + d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: memory_roof BYTES THREADS REPEATS\n");
    return 2;
  }
  const std::size_t bytes = std::strtoull(argv[1], nullptr, 10);
  const std::size_t threads = std::max<std::size_t>(1, std::strtoull(argv[2], nullptr, 10));
  const int repeats = std::max(1, std::atoi(argv[3]));
  const std::size_t count = bytes / sizeof(std::uint64_t);
  std::vector<std::uint64_t> buffer(count);
  for (std::size_t i = 0; i < count; ++i)
    buffer[i] = i;

  double best = 0;
  volatile std::uint64_t sink = 0;
  for (int r = 0; r < repeats; ++r) {
    std::vector<std::uint64_t> partial(threads);
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const std::size_t begin = count * t / threads;
        const std::size_t end = count * (t + 1) / threads;
        partial[t] = read_range(buffer.data() + begin, end - begin);
      });
    }
    for (auto& thread : pool)
      thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::uint64_t p : partial)
      sink = sink + p;
    best = std::max(best, static_cast<double>(count * sizeof(std::uint64_t)) / seconds);
  }
  std::printf("%.0f\n", best);
  return 0;
}
