/*
 * Reads thread and process names from the kernel. A thread counts as named only when its name is
 * readable, non-empty, and differs from the process name that unnamed threads inherit.
 */
#include "runtime/thread_name.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace morvanel {

ThreadName own_thread_name() noexcept {
  ThreadName name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) name[0] = '\0';
  return name;
}

ThreadName process_name() noexcept {
  ThreadName name{};
  FILE* comm = std::fopen("/proc/self/comm", "r");
  if (comm == nullptr) return name;
  if (std::fgets(name.data(), static_cast<int>(name.size()), comm) == nullptr) name[0] = '\0';
  std::fclose(comm);
  // This cuts the newline that ends /proc/self/comm.
  name[std::strcspn(name.data(), "\n")] = '\0';
  return name;
}

bool has_name_of_its_own() noexcept {
  const ThreadName own = own_thread_name();
  return own[0] != '\0' && std::strcmp(own.data(), process_name().data()) != 0;
}

}  // namespace morvanel
