// The floating-point environment a call computes in.
#pragma once

#include <cfenv>
#include <cstdint>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace morvanel {

/// Whether the calling thread computes as in the default floating-point
/// environment: round to nearest with ties to even, no exception trapping,
/// subnormals kept. Cheap, unlike saving the environment: a call checks it
/// every time, and nearly always finds it so.
inline bool computes_as_default() noexcept {
#if defined(__SSE__)
  // SSE does all float and double arithmetic here; its control register
  // holds the rounding, the exception masks and flush-to-zero. Bits 0-5 are
  // the raised flags.
  const bool sse_default = (_mm_getcsr() & ~0x3Fu) == 0x1F80u;
#if defined(__x86_64__) || defined(__i386__)
  // The x87 unit narrows a long double, as NumPy's longdouble scalar does
  // when a fill value is one: its rounding (bits 10-11) and masks (0-5)
  // count too. Its precision control rounds no such narrowing.
  std::uint16_t x87_control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(x87_control));
  return sse_default && (x87_control & 0x0C3Fu) == 0x003Fu;
#else
  return sse_default;
#endif
#else
  return std::fegetround() == FE_TONEAREST && fegetexcept() == 0;
#endif
}

/// Gives the calling thread the default floating-point environment for its
/// lifetime, and then the thread's own environment back. A thread already in
/// the default one is left alone, so the status flags its arithmetic raises
/// stay raised, as after any arithmetic; a thread in another one gets all of
/// its own back, flags included.
class DefaultFloatEnvironment {
 public:
  DefaultFloatEnvironment() noexcept : changed_(!computes_as_default()) {
    if (changed_) {
      std::fegetenv(&saved_);
      std::fesetenv(FE_DFL_ENV);
    }
  }
  ~DefaultFloatEnvironment() {
    if (changed_) std::fesetenv(&saved_);
  }
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
  bool changed_;
  std::fenv_t saved_;
};

}  // namespace morvanel
