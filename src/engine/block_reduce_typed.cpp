// Only the module compiles this file: it needs Python.h.
#include "engine/block_reduce_typed.h"

#include "engine/engine_driver.h"
#include "python/interpreter_exit.h"
#include "python/interpreter_lock.h"

namespace morvanel {

template <Element T>
ResultArray<T> block_reduce_typed(const ReduceRequest<T>& request) {
  python::watch_interpreter_exit();
  // The whole reduction, reading of the request included, runs with the interpreter lock released;
  // results and thrown errors come back to a caller that holds it again.
  return python::without_interpreter_lock([&] { return reduce_blocks(request); });
}

// Explicit instantiations, one per element type, let callers link against the template without
// seeing its body.
#define MORVANEL_INSTANTIATE(T) \
  template ResultArray<T> block_reduce_typed<T>(const ReduceRequest<T>&);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel
