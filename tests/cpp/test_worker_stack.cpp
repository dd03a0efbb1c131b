// What a worker's stack must hold: the pool's deepest path fits in the least
// stack the pool gives, and many callers need no more of it than one.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pool/worker_pool.h"
#include "pool/worker_settings.h"
#include "runtime/fatal_error.h"
#include "test_support.h"

namespace morvanel::pool {
namespace {

using namespace testing_support;

struct StackBounds {
  std::uintptr_t low;
  std::size_t size;
};

StackBounds own_stack() {
  pthread_attr_t attributes;
  void* low = nullptr;
  std::size_t size = 0;
  pthread_getattr_np(pthread_self(), &attributes);
  pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  return {reinterpret_cast<std::uintptr_t>(low), size};
}

/// How deep into its stack the calling thread is, in bytes from the top.
std::size_t stack_in_use() {
  thread_local const StackBounds bounds = own_stack();
  volatile char here = 0;
  return static_cast<std::size_t>(bounds.low + bounds.size -
                                  reinterpret_cast<std::uintptr_t>(&here));
}

void note_maximum(std::atomic<std::size_t>& maximum, std::size_t value) {
  std::size_t seen = maximum.load();
  while (value > seen && !maximum.compare_exchange_weak(seen, value)) {
  }
}

/// The sum of [begin, end) by joins down to single values, noting the
/// deepest stack any leaf ran on.
std::uint64_t sum_noting_stack(WorkerPool& pool, std::uint64_t begin, std::uint64_t end,
                               std::atomic<std::size_t>& deepest) {
  if (end - begin == 1) {
    note_maximum(deepest, stack_in_use());
    return begin;
  }
  const std::uint64_t middle = begin + (end - begin) / 2;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  join(
      pool, [&](JoinContext) { low = sum_noting_stack(pool, begin, middle, deepest); },
      [&](JoinContext) { high = sum_noting_stack(pool, middle, end, deepest); });
  return low + high;
}

/// The deepest stack that `callers` threads calling at once for `rounds`
/// rounds each put on `pool`'s workers; 0 if a sum came out wrong.
std::size_t deepest_stack_of_callers(WorkerPool& pool, int callers, int rounds) {
  constexpr std::uint64_t kUnits = 2048;
  std::atomic<std::size_t> deepest{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int caller = 0; caller < callers; ++caller) {
    threads.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        if (sum_noting_stack(pool, 0, kUnits, deepest) != kUnits * (kUnits - 1) / 2) wrong = true;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  return wrong ? 0 : deepest.load();
}

// However many threads call at once, a worker's stack holds no more joins
// than one call's splits are deep: a waiting worker never takes up another
// call's root, which would nest calls in one another. On stacks of the least
// size, many callers then run safely; on large ones, the deepest stack of
// many callers stays close to that of one.
TEST(WorkerStack, ManyCallersNeedNoMoreStackThanOne) {
  const int callers = kThreadSanitizer ? 16 : 128;
  {
    auto pool = make_worker_pool(4, kMinWorkerStackBytes);
    EXPECT_NE(deepest_stack_of_callers(*pool, callers, 20), 0u);
  }
  auto pool = make_worker_pool(4, kDefaultWorkerStackBytes);
  const std::size_t one = deepest_stack_of_callers(*pool, 1, 20);
  const std::size_t many = deepest_stack_of_callers(*pool, callers, 20);
  ASSERT_NE(one, 0u);
  ASSERT_NE(many, 0u);
  // A leaf may run inside a stolen job rather than inline, a few frames more
  // per join level.
  EXPECT_LT(many, 3 * one) << "one caller: " << one << " bytes, " << callers << " callers: " << many
                           << " bytes";
}

/// Joins `depth` deep, each second half a short walk of its own, with a
/// fatal error raised at the bottom: the deepest the pool's own frames go,
/// with the largest frames under them.
void fail_at_depth(WorkerPool& pool, int depth) {
  if (depth == 0) fatal_error("the bottom of the deepest path");
  join(
      pool, [&](JoinContext) { fail_at_depth(pool, depth - 1); },
      [&](JoinContext) {
        if (depth > 2) {
          std::atomic<std::size_t> ignored{0};
          sum_noting_stack(pool, 0, 8, ignored);
        }
      });
}

// Any smaller setting is raised to a stack that holds joins nested deeper
// than any split goes (a split halves a piece of at most 2^64 units) and,
// under them, a fatal error's report with its stack trace.
TEST(WorkerStack, TheLeastStackHoldsTheDeepestPath) {
  ASSERT_EQ(setenv("MORVANEL_BACKTRACE", "1", 1), 0);
  auto pool = make_worker_pool(4, 1);
  std::size_t stack_bytes = 0;
  run_in_pool(*pool, [&] { stack_bytes = own_stack().size; });
  EXPECT_GE(stack_bytes, kMinWorkerStackBytes);
  EXPECT_LT(stack_bytes, 2 * kMinWorkerStackBytes);
  testing::internal::CaptureStderr();
  std::string caught;
  try {
    run_in_pool(*pool, [&] { fail_at_depth(*pool, 72); });
  } catch (const FatalError& error) {
    caught = error.message();
  }
  const std::string report = testing::internal::GetCapturedStderr();
  unsetenv("MORVANEL_BACKTRACE");
  EXPECT_EQ(caught, "the bottom of the deepest path");
  EXPECT_NE(report.find("stack trace:"), std::string::npos) << report;
}

}  // namespace
}  // namespace morvanel::pool
