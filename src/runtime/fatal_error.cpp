/*
 * Writes fatal-error reports to standard error and then either throws or ends the process.
 * fatal_error reports and throws FatalError, while resume_fatal_error only throws. abort_process
 * and allocation_failed print one line and abort.
 */
#include "runtime/fatal_error.h"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/thread_name.h"

namespace morvanel {
namespace {

std::atomic<bool> first_report_done{false};

// Any non-empty value other than "0" turns the trace on; unset, "" and "0" leave it off.
bool backtrace_requested() noexcept {
  const char* setting = std::getenv("MORVANEL_BACKTRACE");
  return setting != nullptr && setting[0] != '\0' && std::strcmp(setting, "0") != 0;
}

// Threads that nobody named, as the pool's workers are, are reported as
// unnamed.
void current_thread_name(char* out, std::size_t size) noexcept {
  // A thread whose kernel id equals the process id is the process's first thread.
  if (syscall(SYS_gettid) == getpid()) {
    std::snprintf(out, size, "main");
  } else if (!has_name_of_its_own()) {
    std::snprintf(out, size, "<unnamed>");
  } else {
    std::snprintf(out, size, "%s", own_thread_name().data());
  }
}

}  // namespace

void report_fatal_error(std::string_view message, const std::source_location& location) noexcept {
  char thread_name[80];
  current_thread_name(thread_name, sizeof thread_name);
  const long tid = syscall(SYS_gettid);
  // One fprintf per line keeps reports of concurrent threads readable.
  std::fprintf(stderr, "morvanel_core: fatal error in thread '%s' (os id %ld) at %s:%u:%u:\n%.*s\n",
               thread_name, tid, location.file_name(), static_cast<unsigned>(location.line()),
               static_cast<unsigned>(location.column()), static_cast<int>(message.size()),
               message.data());
  const bool with_backtrace = backtrace_requested();
  // The exchange runs on every report, so the note is printed at most once, and only if the
  // process's first report has no stack trace.
  if (!first_report_done.exchange(true) && !with_backtrace) {
    std::fprintf(stderr,
                 "note: set the environment variable MORVANEL_BACKTRACE=1 to add a stack trace "
                 "to this report\n");
  }
  if (with_backtrace) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    std::fprintf(stderr, "stack trace:\n");
    // backtrace_symbols_fd writes straight to the descriptor, bypassing stdio, so the buffered
    // header is flushed first to keep the output in order.
    std::fflush(stderr);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
  }
  std::fflush(stderr);
}

void fatal_error(std::string message, std::source_location location) {
  report_fatal_error(message, location);
  throw FatalError(std::move(message), location);
}

void resume_fatal_error(std::string message, std::source_location location) {
  throw FatalError(std::move(message), location);
}

void abort_process(std::string_view message) noexcept {
  std::fprintf(stderr, "morvanel_core: fatal runtime error: %.*s, aborting\n",
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void allocation_failed(std::size_t bytes) noexcept {
  std::fprintf(stderr, "morvanel_core: memory allocation of %zu bytes failed\n", bytes);
  std::fflush(stderr);
  std::abort();
}

}  // namespace morvanel
