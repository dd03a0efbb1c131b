// How many workers a pool gets and how large their stacks are, from the
// environment. The parsing is kept pure so it can be tested without touching
// the process environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvanel::pool {

/// More workers than this only cost memory and scheduling; the cap also keeps
/// a mistyped setting from exhausting the process's threads.
inline constexpr std::size_t kMaxWorkers = 65535;

/// Stack reservation of a worker when MORVANEL_MIN_STACK does not say otherwise.
inline constexpr std::size_t kDefaultWorkerStackBytes = std::size_t{2} << 20;

/// The least stack a worker is given, whatever the setting asks: what the
/// pool's deepest path needs (joins nested as deep as a split can go, under
/// them a batch kernel or a fatal error's report with its stack trace), with
/// a margin. The sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kMinWorkerStackBytes = std::size_t{1} << 20;
#else
inline constexpr std::size_t kMinWorkerStackBytes = std::size_t{128} << 10;
#endif

/// The most a worker is given: far beyond anything it uses, and small enough
/// that every worker's reservation is granted. A larger setting, however
/// many digits it has, gives this.
inline constexpr std::size_t kMaxWorkerStackBytes = std::size_t{1} << 30;

/// A setting written as a plain decimal number that fits 64 bits (digits only:
/// no sign, no spaces); nullopt for anything else, including unset (null).
std::optional<std::uint64_t> parse_decimal_setting(const char* text) noexcept;

/// The worker count from the texts of MORVANEL_NUM_THREADS and the older
/// MORVANEL_NUM_CPUS (null when unset) and the processor count: the first
/// parseable setting wins, 0 meaning the processor count; the result is in
/// [1, kMaxWorkers].
std::size_t resolve_worker_count(const char* num_threads, const char* num_cpus,
                                 std::size_t processors) noexcept;

/// A worker's stack in bytes for the text of MORVANEL_MIN_STACK (null when
/// unset): a plain decimal number is raised to kMinWorkerStackBytes and
/// lowered to kMaxWorkerStackBytes; anything else (unset, empty, signs,
/// spaces, units) gives kDefaultWorkerStackBytes.
std::size_t resolve_worker_stack_bytes(const char* min_stack) noexcept;

/// `bytes` raised and lowered into [kMinWorkerStackBytes, kMaxWorkerStackBytes].
std::size_t usable_worker_stack_bytes(std::uint64_t bytes) noexcept;

/// Logical processors this process may run on (its affinity mask), at least 1.
std::size_t available_processors() noexcept;

/// The settings as the environment gives them now; a pool reads them once.
std::size_t worker_count_from_environment() noexcept;
std::size_t worker_stack_bytes_from_environment() noexcept;

}  // namespace morvanel::pool
