#include "interface/dispatch.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/element_values.h"
#include "engine/reduce_request.h"
#include "engine/result_array.h"
#include "interface/block_reduce_typed.h"
#include "interface/method_message.h"
#include "interface/method_table.h"
#include "numpy/array_fields.h"
#include "numpy/array_view.h"
#include "numpy/descriptor.h"
#include "numpy/shared_borrow.h"
#include "numpy/typed_array.h"
#include "numpy/wrap_result_array.h"
#include "python/object_text.h"
#include "runtime/fatal_error.h"
#include "runtime/float_environment.h"
#include "vocabulary/element_type.h"

namespace morvanel::interface {
namespace {

using python::Fallible;
using python::OwnedRef;
using python::PendingError;

consteval ReduceMethod code_of(std::string_view name) {
  for (const MethodRow& row : METHOD_TABLE) {
    if (row.name == name) return row.code;
  }
  throw "every name below is a row of METHOD_TABLE";
}

/// Exact, case-sensitive lookup: the length picks the one to three names
/// that can match, then the bytes are compared.
constexpr std::optional<ReduceMethod> parse_method(std::string_view text) {
  switch (text.size()) {
    case 3:
      if (text == "max") return code_of("max");
      if (text == "min") return code_of("min");
      if (text == "sum") return code_of("sum");
      return std::nullopt;
    case 4:
      if (text == "mean") return code_of("mean");
      return std::nullopt;
    case 7:
      if (text == "nearest") return code_of("nearest");
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

consteval bool parse_method_knows_every_row() {
  for (const MethodRow& row : METHOD_TABLE) {
    if (parse_method(row.name) != row.code) return false;
  }
  return true;
}
static_assert(parse_method_knows_every_row(), "parse_method finds every row of METHOD_TABLE");

/// The order in which the element types are tried against the input.
using MatchOrder =
    TypeList<float, double, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t>;

template <Element T>
bool descr_is(PyObject* descr) {
  OwnedRef wanted = numpy::element_descr(numpy::numpy_type_number<T>);
  return numpy::descr_equivalent(descr, wanted.get());
}

template <class... Ts>
std::optional<ElementType> match_element_type(PyObject* descr, TypeList<Ts...>) {
  std::optional<ElementType> matched;
  ((descr_is<Ts>(descr) ? (matched = ElementTraits<Ts>::type, true) : false) || ...);
  return matched;
}

template <class... Ts>
std::string unsupported_dtype_message(PyObject* descr, TypeList<Ts...>) {
  std::string message = "unsupported dtype " + python::display_object(descr) + "; expected one of ";
  bool first = true;
  ((message += (first ? "" : ", "), message += ElementTraits<Ts>::name, first = false), ...);
  return message;
}

template <Element T>
std::optional<T> convert_fill(bool present, double value) {
  if (!present) return std::nullopt;
  // The conversions' last hooks (a __float__, a __bool__), or a finalizer
  // run since, may have left another environment; the fill value rounds as
  // the engine does.
  restore_default_float_environment();
  return element_from_f64<T>(value);
}

/// What the per-type path needs of the call; everything lives in the
/// dispatch's frame until the engine returns.
struct CallSettings {
  PyObject* array;
  std::span<const std::uint64_t> stride;
  const ReduceMethod& method;
  bool fill_present;
  double fill_value;
  const bool& skipna;
};

template <Element T>
Fallible<OwnedRef> reduce_as(const CallSettings& call) {
  Fallible<numpy::TypedArray<T>> typed = numpy::downcast_typed_array<T>(call.array);
  MORVANEL_RETURN_IF_ERROR(typed);
  // The engine reads whole, aligned elements; anything else is refused
  // before the array is borrowed.
  if (std::optional<std::string> refusal = numpy::element_layout_refusal(typed.value())) {
    return PendingError::lazy(PyExc_ValueError, std::move(*refusal));
  }
  numpy::SharedBorrow<T> borrow = numpy::acquire_shared_borrow(typed.value());
  const std::optional<T> fill_value = convert_fill<T>(call.fill_present, call.fill_value);
  const ReduceRequest<T> request{numpy::view_array(borrow), call.stride, call.method, fill_value,
                                 call.skipna};
  ResultArray<T> result;
  try {
    result = block_reduce_typed<T>(request);
  } catch (const ResultAllocationRefused& refused) {
    return PendingError::lazy(
        PyExc_MemoryError,
        "cannot allocate " + std::to_string(refused.bytes) + " bytes for the result array");
  }
  OwnedRef array = numpy::wrap_result_array(std::move(result));
  // Only now that the result exists does the input stop being borrowed.
  numpy::release_shared_borrow(borrow);
  return array;
}

template <class... Ts>
Fallible<OwnedRef> reduce_as_matched(ElementType type, const CallSettings& call, TypeList<Ts...>) {
  std::optional<Fallible<OwnedRef>> outcome;
  ((type == ElementTraits<Ts>::type ? (outcome.emplace(reduce_as<Ts>(call)), true) : false) || ...);
  check_invariant(outcome.has_value(), "every matched element type has a path");
  return std::move(*outcome);
}

}  // namespace

Fallible<OwnedRef> dispatch_block_reduce(PyObject* a, StrideList stride, const char* method_text,
                                         std::size_t method_length, bool fill_present,
                                         double fill_value, bool skipna) {
  // Released in reverse order of declaration on every exit: the borrow
  // (inside the per-type path), then the descriptor, then the stride list.
  const std::string_view method_name(method_text, method_length);
  const std::optional<ReduceMethod> method = parse_method(method_name);
  if (!method) return PendingError::lazy(PyExc_ValueError, method_message(method_name));

  const int ndim = numpy::array_ndim(a);
  if (ndim < 1 || ndim > 4) {
    return PendingError::lazy(PyExc_ValueError,
                              "array must have 1-4 dimensions, got " + std::to_string(ndim));
  }
  if (stride.size() != static_cast<std::size_t>(ndim)) {
    return PendingError::lazy(PyExc_ValueError, "stride length " + std::to_string(stride.size()) +
                                                    " does not match array ndim " +
                                                    std::to_string(ndim));
  }
  for (std::uint64_t entry : stride) {
    if (entry == 0) return PendingError::lazy(PyExc_ValueError, "stride entries must be >= 1");
  }

  OwnedRef descr = OwnedRef::borrow(numpy::array_descr(a));
  if (!descr) fatal_error("PyObject pointer is null");
  const std::optional<ElementType> type = match_element_type(descr.get(), MatchOrder{});
  if (!type) {
    return PendingError::lazy(PyExc_TypeError,
                              unsupported_dtype_message(descr.get(), ElementTypes{}));
  }

  const ReduceMethod method_code = *method;
  const CallSettings call{a, stride.entries(), method_code, fill_present, fill_value, skipna};
  return reduce_as_matched(*type, call, ElementTypes{});
}

}  // namespace morvanel::interface
