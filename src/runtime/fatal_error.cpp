#include "runtime/fatal_error.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morvanel {
namespace {

std::atomic<bool> first_report_done{false};

bool backtrace_requested() noexcept {
  const char* setting = std::getenv("MORVANEL_BACKTRACE");
  return setting != nullptr && setting[0] != '\0' && std::strcmp(setting, "0") != 0;
}

// Threads that nobody named inherit the process name; report those as
// unnamed, as the pool's workers are.
void current_thread_name(char* out, std::size_t size) noexcept {
  const long tid = syscall(SYS_gettid);
  if (tid == getpid()) {
    std::snprintf(out, size, "main");
    return;
  }
  char name[64] = {};
  char process_name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    std::snprintf(out, size, "<unnamed>");
    return;
  }
  FILE* comm = std::fopen("/proc/self/comm", "r");
  if (comm != nullptr) {
    if (std::fgets(process_name, sizeof process_name, comm) != nullptr) {
      process_name[std::strcspn(process_name, "\n")] = '\0';
    }
    std::fclose(comm);
  }
  if (std::strcmp(name, process_name) == 0) {
    std::snprintf(out, size, "<unnamed>");
  } else {
    std::snprintf(out, size, "%s", name);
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
  if (!first_report_done.exchange(true) && !with_backtrace) {
    std::fprintf(stderr,
                 "note: set the environment variable MORVANEL_BACKTRACE=1 to add a stack trace "
                 "to this report\n");
  }
  if (with_backtrace) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    std::fprintf(stderr, "stack trace:\n");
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
