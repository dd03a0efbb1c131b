#include "interface/block_reduce_entry.h"

#include <array>
#include <string_view>
#include <utility>

#include "interface/argument_conversion.h"
#include "interface/dispatch.h"
#include "python/boundary_guard.h"
#include "python/interpreter_exit.h"
#include "runtime/float_environment.h"

namespace morvanel::interface {
namespace {

using python::Fallible;
using python::OwnedRef;

constexpr std::array<std::string_view, 5> kParameterNames = {"a", "stride", "method", "fill_value",
                                                             "skipna"};

enum Slot : std::size_t { slot_a, slot_stride, slot_method, slot_fill_value, slot_skipna };

/// Converts the bound arguments in parameter order and runs the dispatch.
/// The first conversion that fails ends the call, its error named after the
/// parameter; the stride list is freed on every way out before the dispatch
/// takes it over.
Fallible<OwnedRef> convert_and_dispatch(const std::array<PyObject*, 5>& slots) {
  // Before any Python code of the arguments runs: a daemon thread may be
  // inside it when the interpreter begins to shut down.
  python::watch_interpreter_exit();
  Fallible<PyObject*> a = extract_array(slots[slot_a]);
  if (!a.ok()) return wrap_argument_error("a", std::move(a).take_error());

  Fallible<StrideList> stride = extract_stride(slots[slot_stride]);
  if (!stride.ok()) return wrap_argument_error("stride", std::move(stride).take_error());

  Fallible<std::string_view> method = extract_method(slots[slot_method]);
  if (!method.ok()) return wrap_argument_error("method", std::move(method).take_error());

  Fallible<FillValue> fill = extract_fill_value(slots[slot_fill_value]);
  if (!fill.ok()) return wrap_argument_error("fill_value", std::move(fill).take_error());

  Fallible<bool> skipna = extract_skipna(slots[slot_skipna]);
  if (!skipna.ok()) return wrap_argument_error("skipna", std::move(skipna).take_error());

  const std::string_view method_text = method.value();
  return dispatch_block_reduce(a.value(), std::move(stride).take(), method_text.data(),
                               method_text.size(), fill.value().present, fill.value().value,
                               skipna.value());
}

}  // namespace

const python::ArgumentDescriptor BLOCK_REDUCE_ARGUMENTS = {
    .function_name = "block_reduce",
    .positional_names = kParameterNames,
    .keyword_only_names = {},
    .class_name = {},
    .positional_only_count = 0,
    .required_positional_count = 3,
};

PyObject* block_reduce_entry(PyObject* /*self*/, PyObject* const* args, Py_ssize_t positional_count,
                             PyObject* keyword_names) noexcept {
  return python::boundary_guard([&]() -> Fallible<OwnedRef> {
    // Everything the call rounds on this thread computes in the default
    // environment, not just the engine: the fill value's conversion to a
    // double (a NumPy int64 or longdouble scalar rounds there) and to T
    // included. Python code of the arguments may set another mode; the
    // conversions put the default back before each hook and before the
    // fill value is converted (run_hook, convert_fill). The caller's is
    // back on every way out, a fatal error's too.
    const DefaultFloatEnvironment float_environment(ForeignCode::present);
    std::array<PyObject*, 5> slots{};
    Fallible<python::Done> bound = python::bind_arguments(BLOCK_REDUCE_ARGUMENTS, args,
                                                          positional_count, keyword_names, slots);
    MORVANEL_RETURN_IF_ERROR(bound);
    return convert_and_dispatch(slots);
  });
}

}  // namespace morvanel::interface
