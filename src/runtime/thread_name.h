// Thread names as the kernel keeps them. A thread that nobody named shows the
// process's name, inherited from the thread that created it.
#pragma once

#include <array>

namespace morvanel {

/// A kernel thread name: at most 15 bytes and a terminating NUL.
using ThreadName = std::array<char, 16>;

/// The calling thread's name; empty when it cannot be read.
ThreadName own_thread_name() noexcept;

/// The process's name, which unnamed threads show; empty when it cannot be read.
ThreadName process_name() noexcept;

/// Whether the calling thread shows a name of its own rather than the
/// process's.
bool has_name_of_its_own() noexcept;

}  // namespace morvanel
