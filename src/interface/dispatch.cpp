// PLACEHOLDER until validation and dispatch land.
#include "interface/dispatch.h"

namespace morvanel::interface {

python::Fallible<python::OwnedRef> dispatch_block_reduce(PyObject*, std::vector<std::uint64_t>,
                                                         const char*, std::size_t, bool, double,
                                                         bool) {
  return python::PendingError::lazy(PyExc_NotImplementedError, "dispatch is not built yet");
}

}  // namespace morvanel::interface
