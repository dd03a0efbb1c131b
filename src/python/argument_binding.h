// Binding a fast call's positional and keyword arguments to a function's
// parameters, with the standard argument-error texts.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "python/capi.h"
#include "python/fallible.h"
#include "python/pending_error.h"

namespace morvanel::python {

/// What binding needs to know of a function's parameters. Slots are laid out
/// as the positional names followed by the keyword-only names.
struct ArgumentDescriptor {
  std::string_view function_name;
  std::span<const std::string_view> positional_names;
  std::span<const std::string_view> keyword_only_names;
  /// Empty for a plain function; otherwise messages read "Class.function()".
  std::string_view class_name;
  /// The leading positional parameters that cannot be given by keyword.
  std::size_t positional_only_count;
  /// The leading positional parameters that must be given.
  std::size_t required_positional_count;

  constexpr std::size_t slot_count() const noexcept {
    return positional_names.size() + keyword_only_names.size();
  }
};

/// Fills `slots` (one per parameter, borrowed references, null when not
/// given) from a fast call. Converts nothing and takes no reference; on the
/// way to success it allocates nothing. The first argument error found ends
/// the binding: too many positional arguments, then the keywords in call
/// order, then the missing required parameters.
Fallible<Done> bind_arguments(const ArgumentDescriptor& descriptor, PyObject* const* args,
                              Py_ssize_t positional_count, PyObject* keyword_names,
                              std::span<PyObject*> slots);

/// The argument errors, each a lazily built TypeError.
namespace argument_error {

PendingError too_many_positional(const ArgumentDescriptor& descriptor, Py_ssize_t given);
/// `keyword_name` is shown as str() of it, lossily in UTF-8.
PendingError unexpected_keyword(const ArgumentDescriptor& descriptor, PyObject* keyword_name);
PendingError multiple_values(const ArgumentDescriptor& descriptor, std::string_view parameter);
/// `missing` lists the required parameters not given, in parameter order.
PendingError missing_required(const ArgumentDescriptor& descriptor,
                              std::span<const std::string_view> missing);

}  // namespace argument_error

/// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (and so on, with a serial comma).
std::string quoted_name_list(std::span<const std::string_view> names);

}  // namespace morvanel::python
