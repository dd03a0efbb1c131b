// Memory whose neighbours cannot be read: readable pages between two pages
// without any access, so that a kernel reading even one element before or
// after what it was given stops the test with a fault instead of passing.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace morvanel {

template <class T>
class GuardedElements {
 public:
  /// Room for `count` elements of T, flush against either guard.
  explicit GuardedElements(std::size_t count) : count_(count) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    readable_ = (count * sizeof(T) + page_ - 1) / page_ * page_;
    void* mapped = mmap(nullptr, readable_ + 2 * page_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<std::byte*>(mapped);
    if (mprotect(base_, page_, PROT_NONE) != 0 ||
        mprotect(base_ + page_ + readable_, page_, PROT_NONE) != 0) {
      munmap(base_, readable_ + 2 * page_);
      throw std::bad_alloc();
    }
  }
  GuardedElements(const GuardedElements&) = delete;
  GuardedElements& operator=(const GuardedElements&) = delete;
  ~GuardedElements() { munmap(base_, readable_ + 2 * page_); }

  /// The first of `count` elements that begin right after the leading guard.
  T* flush_start() const noexcept { return reinterpret_cast<T*>(base_ + page_); }
  /// The first of `count` elements that end right before the trailing guard.
  T* flush_end() const noexcept {
    return reinterpret_cast<T*>(base_ + page_ + readable_ - count_ * sizeof(T));
  }

 private:
  std::size_t count_;
  std::size_t page_ = 0;
  std::size_t readable_ = 0;
  std::byte* base_ = nullptr;
};

}  // namespace morvanel
