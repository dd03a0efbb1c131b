// StrideList: the entries of a call's stride sequence, in iteration order,
// read by extract_stride and taken over by the dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace morvanel::interface {

/// A growable list on the C heap whose growth reports a refusal rather than
/// throwing. How long the list gets is the caller's input, so a refusal is a
/// MemoryError and no broken invariant; and a refused operator new ends a
/// sanitized process whatever its allocator options say, where malloc may
/// return null.
class StrideList {
  struct FreeDeleter {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
  };

 public:
  /// Room for `count` entries in all; false when the heap refuses it, the
  /// list unchanged.
  [[nodiscard]] bool reserve(std::size_t count) noexcept {
    if (count <= capacity_) return true;
    if (count > kMostEntries) return false;
    auto* grown =
        static_cast<std::uint64_t*>(std::realloc(entries_.get(), count * sizeof(std::uint64_t)));
    if (grown == nullptr) return false;
    static_cast<void>(entries_.release());  // realloc freed or kept it
    entries_.reset(grown);
    capacity_ = count;
    return true;
  }

  /// Appends `entry`; false when the heap refuses the room, the list
  /// unchanged.
  [[nodiscard]] bool append(std::uint64_t entry) noexcept {
    if (size_ == capacity_ && !reserve(capacity_ < 4 ? 4 : capacity_ * 2)) return false;
    entries_[size_++] = entry;
    return true;
  }

  std::size_t size() const noexcept { return size_; }
  std::span<const std::uint64_t> entries() const noexcept { return {entries_.get(), size_}; }
  const std::uint64_t* begin() const noexcept { return entries_.get(); }
  const std::uint64_t* end() const noexcept { return entries_.get() + size_; }

 private:
  // Doubling from here would overflow the byte count.
  static constexpr std::size_t kMostEntries = PTRDIFF_MAX / sizeof(std::uint64_t) / 2;

  std::unique_ptr<std::uint64_t[], FreeDeleter> entries_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace morvanel::interface
