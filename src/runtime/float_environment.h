// The floating-point environment the engine computes in.
#pragma once

#include <cfenv>

namespace morvanel {

/// Gives the calling thread the default floating-point environment (round to
/// nearest with ties to even, every exception masked, subnormals kept) for
/// its lifetime, and then the thread's own environment back, flags included.
/// The engine's sums and conversions are defined in the default environment,
/// whatever mode the caller has set: without this, a call's results would
/// depend on its caller's rounding mode for the part run on the caller.
class DefaultFloatEnvironment {
 public:
  DefaultFloatEnvironment() noexcept {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~DefaultFloatEnvironment() { std::fesetenv(&saved_); }
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
  std::fenv_t saved_;
};

}  // namespace morvanel
