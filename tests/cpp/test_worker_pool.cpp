// The worker pool: fork-join, recursive splitting, error carrying, thread
// placement, the worker-count settings and fork(). Plain (non-atomic) data
// written by the halves and read after a join is deliberate: under the thread
// sanitizer it checks that a join orders its halves' writes before it returns.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pool/worker_pool.h"
#include "pool/worker_settings.h"
#include "runtime/fatal_error.h"
#include "test_support.h"

namespace morvanel::pool {
namespace {

using namespace testing_support;

using namespace std::chrono_literals;

// Generous: the sanitizers slow everything down, and only a hang exceeds it.
constexpr auto kPatience = 20s;
constexpr auto kTestLimit = 3 * kPatience;

/// Ends the test binary if a test has not finished within kTestLimit: a hang
/// fails fast with its name instead of waiting for ctest's timeout.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_signal_.wait_for(lock, kTestLimit, [this] { return done_; })) {
            const auto* test = testing::UnitTest::GetInstance()->current_test_info();
            std::fprintf(stderr, "hang: %s.%s did not finish in time\n",
                         test != nullptr ? test->test_suite_name() : "?",
                         test != nullptr ? test->name() : "?");
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_signal_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  std::thread thread_;
};

/// Spins until `condition()` holds; false after kPatience (so a test that
/// needs two halves to meet fails instead of hanging).
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

/// Sum of [begin, end) by joins down to single values.
std::uint64_t recursive_sum(WorkerPool& pool, std::uint64_t begin, std::uint64_t end) {
  if (end - begin == 1) return begin;
  const std::uint64_t middle = begin + (end - begin) / 2;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  join(
      pool, [&](JoinContext) { low = recursive_sum(pool, begin, middle); },
      [&](JoinContext) { high = recursive_sum(pool, middle, end); });
  return low + high;
}

/// Holds every worker of `pool` in a job until all of them are in one: false
/// if they did not meet within kPatience.
bool every_worker_has_started(WorkerPool& pool) {
  const std::size_t workers = worker_count(pool);
  std::atomic<std::size_t> arrived{0};
  std::atomic<bool> met{true};
  split_and_run(pool, Range{0, workers}, [&](Range piece) {
    arrived.fetch_add(piece.end - piece.begin);
    if (!eventually([&] { return arrived.load() == workers; })) met.store(false);
  });
  return met.load();
}

class WorkerPoolTest : public testing::TestWithParam<std::size_t> {
 protected:
  std::size_t workers() const { return GetParam(); }

  Watchdog watchdog_;
  OwnedWorkerPool pool_ = make_worker_pool(GetParam());
};

INSTANTIATE_TEST_SUITE_P(Workers, WorkerPoolTest, testing::Values(1, 2, 7),
                         [](const auto& info) { return std::to_string(info.param) + "_workers"; });

// From outside and from a worker: both halves have run, and their writes are
// visible, when join returns; a slow half is waited for.
TEST_P(WorkerPoolTest, JoinRunsBothHalvesAndReturnsAfterBoth) {
  auto check = [&] {
    for (int slow_half = 0; slow_half < 2; ++slow_half) {
      int a_done = 0;
      int b_done = 0;
      join(
          *pool_,
          [&](JoinContext) {
            if (slow_half == 0) std::this_thread::sleep_for(20ms);
            a_done = 1;
          },
          [&](JoinContext) {
            if (slow_half == 1) std::this_thread::sleep_for(20ms);
            b_done = 1;
          });
      EXPECT_EQ(a_done, 1);
      EXPECT_EQ(b_done, 1);
    }
  };
  check();
  run_in_pool(*pool_, check);
}

TEST_P(WorkerPoolTest, NestedJoinsGiveTheRightSum) {
  constexpr std::uint64_t kCount = 1 << 15;
  EXPECT_EQ(recursive_sum(*pool_, 0, kCount), kCount * (kCount - 1) / 2);
  std::uint64_t inside = 0;
  run_in_pool(*pool_, [&] { inside = recursive_sum(*pool_, 0, kCount); });
  EXPECT_EQ(inside, kCount * (kCount - 1) / 2);
}

// Several outside threads at once, as several Python threads would call.
TEST_P(WorkerPoolTest, ConcurrentOutsideCallersEachGetTheirResult) {
  constexpr int kCallers = 4;
  std::uint64_t results[kCallers] = {};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < 20; ++round) {
        const std::uint64_t end = 1000 + static_cast<std::uint64_t>(caller * 100 + round);
        if (recursive_sum(*pool_, 0, end) != end * (end - 1) / 2) return;
      }
      results[caller] = 1;
    });
  }
  for (auto& caller : callers)
    caller.join();
  for (int caller = 0; caller < kCallers; ++caller)
    EXPECT_EQ(results[caller], 1u) << caller;
}

TEST_P(WorkerPoolTest, SplitAndRunRunsEveryUnitExactlyOnce) {
  for (std::size_t units : {0, 1, 2, 3, 7, 64, 1000, 4103}) {
    std::vector<int> runs(units, 0);
    std::atomic<bool> split_too_small{false};
    auto run_all = [&] {
      struct Checked : Range {
        std::atomic<bool>* split_too_small;
        std::pair<Checked, Checked> split() const {
          if (end - begin < 2) split_too_small->store(true);
          auto [first, second] = Range::split();
          return {Checked{first, split_too_small}, Checked{second, split_too_small}};
        }
      };
      split_and_run(*pool_, Checked{{0, units}, &split_too_small}, [&](Checked piece) {
        for (std::size_t unit = piece.begin; unit < piece.end; ++unit)
          ++runs[unit];
      });
    };
    run_all();
    run_in_pool(*pool_, run_all);
    EXPECT_FALSE(split_too_small.load()) << units;
    for (std::size_t unit = 0; unit < units; ++unit)
      ASSERT_EQ(runs[unit], 2) << unit;
  }
}

// One unit per worker, each waiting until all have started: only possible
// if the pieces really run on `workers` threads at once.
TEST_P(WorkerPoolTest, SplitAndRunSpreadsOverEveryWorker) {
  std::atomic<std::size_t> started{0};
  std::atomic<bool> all_met{true};
  std::mutex threads_mutex;
  std::set<std::thread::id> threads;
  split_and_run(*pool_, Range{0, workers()}, [&](Range piece) {
    {
      std::lock_guard<std::mutex> lock(threads_mutex);
      threads.insert(std::this_thread::get_id());
    }
    started.fetch_add(piece.end - piece.begin);
    if (!eventually([&] { return started.load() == workers(); })) all_met.store(false);
  });
  EXPECT_TRUE(all_met.load());
  EXPECT_EQ(threads.size(), workers());
  // A single unit is never handed over: it runs on the caller.
  if (workers() > 1) {
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
}

// A waiting worker must run other work: here the only thread free to run b2
// is the worker that is waiting for b, which is running a2's join.
TEST_P(WorkerPoolTest, WaitingWorkerRunsOtherJobs) {
  if (workers() < 2) GTEST_SKIP() << "needs a thief";
  std::atomic<bool> b_started{false};
  std::atomic<bool> b2_ran{false};
  std::atomic<bool> met{true};
  std::thread::id a_thread;
  std::thread::id b2_thread;
  join(
      *pool_,
      [&](JoinContext) {
        a_thread = std::this_thread::get_id();
        if (!eventually([&] { return b_started.load(); })) met.store(false);
      },
      [&](JoinContext) {
        b_started.store(true);
        join(
            *pool_,
            [&](JoinContext) {
              if (!eventually([&] { return b2_ran.load(); })) met.store(false);
            },
            [&](JoinContext) {
              b2_thread = std::this_thread::get_id();
              b2_ran.store(true);
            });
      });
  ASSERT_TRUE(met.load());
  if (workers() == 2) {
    EXPECT_EQ(b2_thread, a_thread);
  }
}

// Two callers hand work in at once; one job blocks its worker until the
// other's job has run. If a wake-up were lost, the second job would sit in
// the queue behind the first while the other workers sleep.
TEST_P(WorkerPoolTest, WorkHandedInBesideABusyWorkerStillRuns) {
  if (workers() < 2) GTEST_SKIP() << "needs a second worker";
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(round % 2 == 0 ? 0ms : 2ms);  // idle or parked workers
    std::atomic<bool> short_done{false};
    std::atomic<bool> met{true};
    std::thread blocking([&] {
      run_in_pool(*pool_, [&] {
        if (!eventually([&] { return short_done.load(); })) met.store(false);
      });
    });
    std::thread quick([&] { run_in_pool(*pool_, [&] { short_done.store(true); }); });
    quick.join();
    blocking.join();
    ASSERT_TRUE(met.load()) << "round " << round;
  }
}

// migrated is true exactly when the half runs on another thread than the
// joining one; from outside both halves count as moved.
TEST_P(WorkerPoolTest, MigratedTellsWhetherTheHalfMovedThread) {
  const auto caller = std::this_thread::get_id();
  bool a_migrated = false;
  bool b_migrated = false;
  std::thread::id a_thread;
  std::thread::id b_thread;
  join(
      *pool_,
      [&](JoinContext context) {
        a_migrated = context.migrated;
        a_thread = std::this_thread::get_id();
      },
      [&](JoinContext context) {
        b_migrated = context.migrated;
        b_thread = std::this_thread::get_id();
      });
  EXPECT_TRUE(a_migrated);
  EXPECT_TRUE(b_migrated);
  EXPECT_NE(a_thread, caller);
  EXPECT_NE(b_thread, caller);

  // On a worker, over a tree of joins: a never moves, b moves when stolen.
  std::atomic<int> wrong{0};
  std::atomic<int> stolen{0};
  auto tree = [&](auto& self, int depth) -> void {
    if (depth == 0) return;
    const auto joiner = std::this_thread::get_id();
    join(
        *pool_,
        [&](JoinContext context) {
          if (context.migrated || std::this_thread::get_id() != joiner) ++wrong;
          std::this_thread::sleep_for(50us);
          self(self, depth - 1);
        },
        [&](JoinContext context) {
          if (context.migrated != (std::this_thread::get_id() != joiner)) ++wrong;
          if (context.migrated) ++stolen;
          self(self, depth - 1);
        });
  };
  run_in_pool(*pool_, [&] { tree(tree, 10); });
  EXPECT_EQ(wrong.load(), 0);
  if (workers() == 1) {
    EXPECT_EQ(stolen.load(), 0);
  }
}

// A failing half is rethrown only once the other has finished (its plain
// write is then complete and visible); when both fail, a's error wins.
TEST_P(WorkerPoolTest, ErrorIsCarriedAfterTheOtherHalfFinished) {
  struct Case {
    bool a_fails;
    bool b_fails;
    const char* expected;
  };
  for (Case c : {Case{true, false, "a failed"}, Case{false, true, "b failed"},
                 Case{true, true, "a failed"}}) {
    for (bool from_worker : {false, true}) {
      int a_finished = 0;
      int b_finished = 0;
      std::string caught;
      auto half = [](bool fails, const char* message, int& finished) {
        return [fails, message, &finished](JoinContext) {
          std::this_thread::sleep_for(10ms);
          if (fails) throw FatalError(message, std::source_location::current());
          std::this_thread::sleep_for(20ms);
          finished = 1;
        };
      };
      auto run = [&] {
        try {
          join(*pool_, half(c.a_fails, "a failed", a_finished),
               half(c.b_fails, "b failed", b_finished));
        } catch (const FatalError& error) {
          caught = error.message();
        }
      };
      if (from_worker) {
        run_in_pool(*pool_, run);
      } else {
        run();
      }
      EXPECT_EQ(caught, c.expected) << from_worker;
      EXPECT_EQ(a_finished, c.a_fails ? 0 : 1) << from_worker;
      EXPECT_EQ(b_finished, c.b_fails ? 0 : 1) << from_worker;
    }
  }
}

// A fatal error is reported where it is raised and only there.
TEST_P(WorkerPoolTest, CarriedFatalErrorIsReportedOnce) {
  testing::internal::CaptureStderr();
  std::string caught;
  try {
    split_and_run(*pool_, Range{0, 64}, [](Range piece) {
      if (piece.begin <= 37 && 37 < piece.end) fatal_error("unit 37 broke");
    });
  } catch (const FatalError& error) {
    caught = error.message();
  }
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(caught, "unit 37 broke");
  const auto first = report.find("unit 37 broke");
  ASSERT_NE(first, std::string::npos) << report;
  EXPECT_EQ(report.find("unit 37 broke", first + 1), std::string::npos) << report;
}

// Nothing of a join is still running, or starts, once it has returned, also
// when it failed: the halves' counters are settled and stay so.
TEST_P(WorkerPoolTest, NoJobRunsAfterJoinReturns) {
  std::atomic<int> active{0};
  std::atomic<int> finished{0};
  try {
    split_and_run(*pool_, Range{0, 256}, [&](Range piece) {
      ++active;
      std::this_thread::sleep_for(100us);
      --active;
      ++finished;
      if (piece.begin == 0) throw std::runtime_error("first piece failed");
    });
    ADD_FAILURE() << "the failure was lost";
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(active.load(), 0);
  const int settled = finished.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(active.load(), 0);
  EXPECT_EQ(finished.load(), settled);
}

TEST_P(WorkerPoolTest, RunInPoolRunsOnAWorkerOfThatPool) {
  std::thread::id worker_thread;
  WorkerPool* inside = nullptr;
  WorkerPool* nested = nullptr;
  bool nested_in_place = false;
  run_in_pool(*pool_, [&] {
    worker_thread = std::this_thread::get_id();
    inside = &global_worker_pool();
    run_in_pool(*pool_, [&] {
      nested = &global_worker_pool();
      nested_in_place = std::this_thread::get_id() == worker_thread;
    });
  });
  EXPECT_NE(worker_thread, std::this_thread::get_id());
  EXPECT_EQ(inside, pool_.get());
  EXPECT_EQ(nested, pool_.get());
  EXPECT_TRUE(nested_in_place);
  EXPECT_NE(&global_worker_pool(), pool_.get());
  EXPECT_EQ(&global_worker_pool(), &global_worker_pool());

  EXPECT_THROW(run_in_pool(*pool_, [] { throw std::runtime_error("inside"); }), std::runtime_error);
}

// Workers have the default 2 MiB stack (at least) and no name of their own,
// so they show the process's name as every unnamed thread does, also when
// the pool was made by a named thread, whose name they would inherit.
TEST_P(WorkerPoolTest, WorkersHaveTheirStackAndNoName) {
  char process_name[16] = {};
  pthread_getname_np(pthread_self(), process_name, sizeof process_name);  // the main thread
  OwnedWorkerPool from_named;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "named-creator");
    from_named = make_worker_pool(workers());
  }).join();
  for (WorkerPool* pool : {pool_.get(), from_named.get()}) {
    std::size_t stack_bytes = 0;
    char worker_name[16] = {};
    run_in_pool(*pool, [&] {
      pthread_attr_t attributes;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
      pthread_attr_getstacksize(&attributes, &stack_bytes);
      pthread_attr_destroy(&attributes);
      pthread_getname_np(pthread_self(), worker_name, sizeof worker_name);
    });
    if (std::getenv("MORVANEL_MIN_STACK") == nullptr) {
      EXPECT_GE(stack_bytes, kDefaultWorkerStackBytes);
    }
    EXPECT_STREQ(worker_name, process_name);
  }
}

// Idle workers go to sleep instead of spinning on a CPU.
TEST_P(WorkerPoolTest, IdleWorkersSleep) {
  recursive_sum(*pool_, 0, 1 << 12);
  std::this_thread::sleep_for(50ms);  // well past the spinning before sleep
  auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  };
  const double before = cpu_seconds();
  std::this_thread::sleep_for(200ms);
  // A spinning pool would burn about 0.2 s per worker.
  EXPECT_LT(cpu_seconds() - before, 0.1);
}

TEST(SplitBudget, HalvesAndIsRaisedWhenAPieceMoves) {
  struct Case {
    std::size_t workers;
    std::vector<bool> migrated;  // one decision after another
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {4, {false, false, false, false}, {true, true, true, false}},  // 4 -> 2 -> 1 -> 0
      {1, {false, false}, {true, false}},
      {4, {false, false, false, true, false}, {true, true, true, true, true}},  // raised to 4
      {0, {false, true, false}, {false, true, false}},
  };
  for (const Case& c : cases) {
    SplitBudget budget(c.workers);
    for (std::size_t i = 0; i < c.migrated.size(); ++i) {
      EXPECT_EQ(budget.try_split(c.migrated[i]), c.expected[i]) << c.workers << " step " << i;
    }
  }
}

TEST(WorkerSettings, WorkerCountFromTheSettings) {
  struct Case {
    const char* num_threads;
    const char* num_cpus;
    std::size_t processors;
    std::size_t expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 8, 8},                    // neither set: the processors
      {"3", nullptr, 8, 3},                        // the setting
      {"3", "5", 8, 3},                            // it wins over the older one
      {nullptr, "5", 8, 5},                        // the older one alone
      {"x3", "5", 8, 5},                           // unparseable falls through
      {"", "5", 8, 5},                             // so does empty
      {" 3", "+5", 8, 8},                          // and signs or spaces
      {"3.0", "-1", 8, 8},                         // and anything but digits
      {"0", "5", 8, 8},                            // 0 means the processors, not the next setting
      {nullptr, "0", 6, 6},                        // for the older one too
      {"0042", nullptr, 8, 42},                    // leading zeros are still decimal
      {"1000000", nullptr, 8, 65535},              // capped
      {"99999999999999999999999", "7", 8, 7},      // beyond 64 bits: as if unset
      {"99999999999999999999999", nullptr, 8, 8},  // and with nothing after it
      {nullptr, "99999999999999999999999", 6, 6},  // the older one the same
      {nullptr, nullptr, 100000, 65535},           // the processors are capped too
      {nullptr, nullptr, 0, 1},                    // and never 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_worker_count(c.num_threads, c.num_cpus, c.processors), c.expected)
        << (c.num_threads ? c.num_threads : "unset") << " / "
        << (c.num_cpus ? c.num_cpus : "unset");
  }
  EXPECT_GE(available_processors(), 1u);
}

// A number of bytes is raised to the least stack the pool's deepest path
// needs and lowered to the most any worker gets, however many digits it
// has; a text that is no plain number is ignored.
TEST(WorkerSettings, StackSizeFromTheSetting) {
  struct Case {
    const char* min_stack;
    std::size_t expected;
  };
  const Case cases[] = {
      {nullptr, kDefaultWorkerStackBytes},  // unset
      {"", kDefaultWorkerStackBytes},
      {"8M", kDefaultWorkerStackBytes},  // no units
      {" 8388608", kDefaultWorkerStackBytes},
      {"-1", kDefaultWorkerStackBytes},
      {"0x100000", kDefaultWorkerStackBytes},
      {"8388608", 8388608},
      {"0", kMinWorkerStackBytes},  // too small: raised
      {"1", kMinWorkerStackBytes},
      {"16384", kMinWorkerStackBytes},
      {"1073741824", kMaxWorkerStackBytes},
      {"1073741825", kMaxWorkerStackBytes},  // too large: lowered
      {"1000000000000000", kMaxWorkerStackBytes},
      {"18446744073709551615", kMaxWorkerStackBytes},
      {"100000000000000000000000", kMaxWorkerStackBytes},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_worker_stack_bytes(c.min_stack), c.expected)
        << (c.min_stack ? c.min_stack : "unset");
  }
  static_assert(kMinWorkerStackBytes <= kDefaultWorkerStackBytes &&
                kDefaultWorkerStackBytes <= kMaxWorkerStackBytes);
}

TEST(ProcessPool, SizedByTheEnvironmentAndShared) {
  Watchdog watchdog;
  WorkerPool& pool = global_worker_pool();
  EXPECT_EQ(worker_count(pool), worker_count_from_environment());
  WorkerPool* from_another_thread = nullptr;
  std::thread([&] { from_another_thread = &global_worker_pool(); }).join();
  EXPECT_EQ(from_another_thread, &pool);
  EXPECT_EQ(recursive_sum(pool, 0, 5000), 5000u * 4999u / 2);
}

// The child of a fork has none of the parent's workers: it must get a fresh
// pool that works, and exit normally with that pool's workers parked.
TEST(ProcessPool, ForkedChildBuildsAFreshPool) {
  if (kThreadSanitizer) {
    // glibc gives the child's new threads the stacks, and so the ids, of the
    // parent's vanished ones, which the sanitizer still counts as alive.
    GTEST_SKIP()
        << "the thread sanitizer cannot follow threads started after a multi-threaded fork";
  }
  Watchdog watchdog;
  WorkerPool& parent_pool = global_worker_pool();
  ASSERT_EQ(recursive_sum(parent_pool, 0, 4096), 4096u * 4095u / 2);
  auto owned = make_worker_pool(2);
  ASSERT_EQ(recursive_sum(*owned, 0, 100), 4950u);
  // AddressSanitizer's allocator takes no lock around fork(): a worker that
  // is still starting up, allocating inside the sanitizer, would leave a lock
  // held for good in the child. Every worker must be running first.
  ASSERT_TRUE(every_worker_has_started(parent_pool));
  ASSERT_TRUE(every_worker_has_started(*owned));

  const pid_t child = fork();
  ASSERT_NE(child, -1) << std::strerror(errno);
  if (child == 0) {
    bool ok = true;
    // The child must not hang on the parent's threads: bound its life.
    alarm(static_cast<unsigned>(kPatience.count() / 2));
    WorkerPool& fresh = global_worker_pool();
    ok = ok && &fresh != &parent_pool;
    ok = ok && recursive_sum(fresh, 0, 4096) == 4096u * 4095u / 2;
    WorkerPool* inside = nullptr;
    run_in_pool(fresh, [&] { inside = &global_worker_pool(); });
    ok = ok && inside == &fresh;
    owned.reset();  // the parent's owned pool is abandoned, not joined
    // exit, not _exit: static destructors run while the fresh workers are parked.
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  pid_t waited = 0;
  if (!eventually([&] {
        waited = waitpid(child, &status, WNOHANG);
        return waited != 0;
      })) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool is untouched by the child.
  EXPECT_EQ(&global_worker_pool(), &parent_pool);
  EXPECT_EQ(recursive_sum(parent_pool, 0, 100), 4950u);
}

}  // namespace
}  // namespace morvanel::pool
