// Fallible<T>: the value of every step of the interface that may fail,
// either its result or the PendingError that ends the call.
#pragma once

#include <utility>
#include <variant>

#include "python/pending_error.h"

namespace morvanel::python {

/// Either a value or a PendingError.
template <class T>
class [[nodiscard]] Fallible {
 public:
  Fallible(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Fallible(PendingError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  T& value() & noexcept { return *std::get_if<0>(&state_); }
  T take() && { return std::move(*std::get_if<0>(&state_)); }
  PendingError take_error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, PendingError> state_;
};

/// The value of a step that yields nothing but may fail.
struct Done {};

}  // namespace morvanel::python

/// Ends the enclosing step with the error of `fallible` (a named Fallible)
/// when it holds one: the one way a step passes an error on unchanged.
#define MORVANEL_RETURN_IF_ERROR(fallible)                         \
  do {                                                             \
    if (!(fallible).ok()) return std::move(fallible).take_error(); \
  } while (false)
