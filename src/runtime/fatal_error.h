// Fatal errors: broken internal invariants that stop the current call.
//
// A fatal error is reported on standard error where it is raised, then travels
// as a C++ exception (across the worker pool if need be) to the module
// boundary, which turns it into PanicException. Only boundary_guard and the
// worker pool catch it.
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace morvanel {

class FatalError final : public std::exception {
 public:
  FatalError(std::string message, std::source_location location)
      : message_(std::move(message)), location_(location) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& location() const noexcept { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

/// Reports a fatal error on standard error and throws it.
[[noreturn]] void fatal_error(std::string message,
                              std::source_location location = std::source_location::current());

/// Throws a fatal error that was already reported elsewhere (a PanicException
/// fetched back from Python code), so it is not reported a second time.
[[noreturn]] void resume_fatal_error(
    std::string message, std::source_location location = std::source_location::current());

/// Checks an internal invariant; a broken one is the fatal error `message`.
inline void check_invariant(bool holds, std::string_view message,
                            std::source_location location = std::source_location::current()) {
  if (!holds) [[unlikely]]
    fatal_error(std::string(message), location);
}

/// Writes the report of a fatal error (thread, OS thread id, location, message,
/// and on the first report of the process a note on MORVANEL_BACKTRACE).
void report_fatal_error(std::string_view message, const std::source_location& location) noexcept;

/// Ends the process: for failures of the runtime's own bookkeeping, which
/// leave no state worth unwinding through.
[[noreturn]] void abort_process(std::string_view message) noexcept;

/// Ends the process after a refused allocation of `bytes` bytes.
[[noreturn]] void allocation_failed(std::size_t bytes) noexcept;

}  // namespace morvanel
