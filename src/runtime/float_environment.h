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
  // count too. Its precision control (bits 8-9) rounds no such narrowing,
  // but Python code that a call runs computes under it, and the default
  // environment sets it: a caller's own comes back.
  std::uint16_t x87_control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(x87_control));
  return sse_default && (x87_control & 0x0F3Fu) == 0x033Fu;
#else
  return sse_default;
#endif
#else
  // Elsewhere only the rounding mode and the traps are looked at, not a
  // flush-to-zero control of the processor's own (AArch64's FPCR.FZ): the
  // README makes the promise for x86-64, where it is tested.
  return std::fegetround() == FE_TONEAREST && fegetexcept() == 0;
#endif
}

/// Puts the calling thread back into the default environment when code it
/// ran (Python code, say) has left it in another one; one check otherwise.
inline void restore_default_float_environment() noexcept {
  if (!computes_as_default()) std::fesetenv(FE_DFL_ENV);
}

/// Whether code that the module does not control (Python code, in a call)
/// runs inside a DefaultFloatEnvironment, and so may set a mode of its own.
enum class ForeignCode : bool { absent, present };

/// Gives the calling thread the default floating-point environment for its
/// lifetime, and then the thread's own environment back. A thread in another
/// one gets all of its own back, flags included. A thread already in the
/// default one is left alone, so the status flags its arithmetic raises stay
/// raised, as after any arithmetic; with foreign code inside, it is put back
/// into the default one if that code left it.
class DefaultFloatEnvironment {
 public:
  explicit DefaultFloatEnvironment(ForeignCode foreign = ForeignCode::absent) noexcept
      : changed_(!computes_as_default()), foreign_(foreign) {
    if (changed_) {
      std::fegetenv(&saved_);
      std::fesetenv(FE_DFL_ENV);
    }
  }
  ~DefaultFloatEnvironment() {
    if (changed_) {
      std::fesetenv(&saved_);
    } else if (foreign_ == ForeignCode::present) {
      restore_default_float_environment();
    }
  }
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
  bool changed_;
  ForeignCode foreign_;
  std::fenv_t saved_;
};

}  // namespace morvanel
