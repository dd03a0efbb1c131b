/*
 * Turns environment text into a worker count and a worker stack size. The parse and resolve
 * functions take the raw texts as arguments and read nothing themselves. Only the two
 * *_from_environment functions call getenv (and, for the count, available_processors) and feed
 * those results in.
 */
#include "pool/worker_settings.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace morvanel::pool {

std::optional<std::uint64_t> parse_decimal_setting(const char* text) noexcept {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
  for (const char* cursor = text; *cursor != '\0'; ++cursor) {
    if (*cursor < '0' || *cursor > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(*cursor - '0');
    // Rejects before multiplying: value * 10 + digit fits only while value <= (max - digit) / 10.
    // With value 1844674407370955161, digit 5 passes and gives the maximum, while digit 6 fails.
    if (value > (kLimit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t resolve_worker_count(const char* num_threads, const char* num_cpus,
                                 std::size_t processors) noexcept {
  std::uint64_t count = processors;
  // A MORVANEL_NUM_THREADS that does not parse falls through to MORVANEL_NUM_CPUS rather than to
  // the processor count.
  if (auto setting = parse_decimal_setting(num_threads)) {
    count = *setting;
  } else if (auto older = parse_decimal_setting(num_cpus)) {
    count = *older;
  }
  // Also covers a zero processor count, which the clamp then raises to 1.
  if (count == 0) count = processors;
  // For example, "100000" gives 65535.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(count, 1, kMaxWorkers));
}

std::size_t usable_worker_stack_bytes(std::uint64_t bytes) noexcept {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(bytes, kMinWorkerStackBytes, kMaxWorkerStackBytes));
}

std::size_t resolve_worker_stack_bytes(const char* min_stack) noexcept {
  if (auto setting = parse_decimal_setting(min_stack)) return usable_worker_stack_bytes(*setting);
  // Digits alone that overflow 64 bits are still a number, just a large one.
  const bool digits = min_stack != nullptr && *min_stack != '\0' &&
                      std::strspn(min_stack, "0123456789") == std::strlen(min_stack);
  // Twenty nines overflow the parse but pass the digit check, so they give the maximum; "2M" or
  // "-5" give the default.
  return digits ? kMaxWorkerStackBytes : kDefaultWorkerStackBytes;
}

std::size_t available_processors() noexcept {
  // The affinity mask is what a container or taskset grants us; the online
  // count would oversubscribe those. Grow the set for hosts beyond 1024 CPUs.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      // An empty mask goes on to the online count.
      if (count > 0) return static_cast<std::size_t>(count);
      break;
    }
    const int error = errno;
    CPU_FREE(set);
    // EINVAL means the kernel's mask is larger than ours: try a larger set.
    if (error != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, and that or zero gives 1.
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::size_t worker_count_from_environment() noexcept {
  return resolve_worker_count(std::getenv("MORVANEL_NUM_THREADS"), std::getenv("MORVANEL_NUM_CPUS"),
                              available_processors());
}

std::size_t worker_stack_bytes_from_environment() noexcept {
  return resolve_worker_stack_bytes(std::getenv("MORVANEL_MIN_STACK"));
}

}  // namespace morvanel::pool
