#include "interface/block_reduce_typed.h"

#include "engine/engine_driver.h"
#include "python/interpreter_exit.h"
#include "python/interpreter_lock.h"

namespace morvanel::interface {

template <Element T>
ResultArray<T> block_reduce_typed(const ReduceRequest<T>& request) {
  // A daemon thread that comes back from the engine while the interpreter
  // shuts down must be parked, not unwound (interpreter_exit.h).
  python::watch_interpreter_exit();
  return python::without_interpreter_lock([&] { return reduce_blocks(request); });
}

#define MORVANEL_INSTANTIATE(T) \
  template ResultArray<T> block_reduce_typed<T>(const ReduceRequest<T>&);
MORVANEL_FOR_EACH_ELEMENT_TYPE(MORVANEL_INSTANTIATE)
#undef MORVANEL_INSTANTIATE

}  // namespace morvanel::interface
