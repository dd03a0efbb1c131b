// The floating-point environment the engine computes in.
#pragma once

#include <cfenv>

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
  // holds the rounding, the exception masks and flush-to-zero. The x87 unit
  // is used for nothing the engine computes. Bits 0-5 are the raised flags.
  return (_mm_getcsr() & ~0x3Fu) == 0x1F80u;
#else
  return std::fegetround() == FE_TONEAREST && fegetexcept() == 0;
#endif
}

/// Gives the calling thread the default floating-point environment for its
/// lifetime, and then the thread's own environment back, flags included.
/// The engine's sums and conversions are defined in the default environment,
/// whatever mode the caller has set: without this, a call's results would
/// depend on its caller's rounding mode for the part run on the caller.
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
