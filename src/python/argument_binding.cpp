/*
 * Binds a fast call's arguments into a slot array, and builds the TypeError text for each way the
 * binding can fail. bind_arguments first clears the slots and copies the positional arguments. It
 * then maps each keyword name to a slot index through keyword_slot, and last it scans the required
 * positional slots. Each failure returns one of the argument_error builders, which all begin their
 * message with function_label. Slots hold the positional names first and the keyword-only names
 * after them, so keyword_slot and slot_name both offset keyword-only indices by the positional
 * count.
 */
#include "python/argument_binding.h"

#include <cstring>
#include <vector>

#include "python/object_text.h"
#include "runtime/fatal_error.h"

namespace morvanel::python {
namespace {

// With class_name "Point" and function_name "move" this gives "Point.move()"; with no class name
// it gives "move()".
std::string function_label(const ArgumentDescriptor& descriptor) {
  std::string label;
  if (!descriptor.class_name.empty()) {
    label.append(descriptor.class_name);
    label.push_back('.');
  }
  label.append(descriptor.function_name);
  label.append("()");
  return label;
}

/// The slot a keyword names, or -1. Length first, then the bytes: no case
/// folding, normalisation or prefixes.
std::ptrdiff_t keyword_slot(const ArgumentDescriptor& descriptor, const char* text,
                            std::size_t length) {
  const auto matches = [&](std::string_view name) {
    return name.size() == length && std::memcmp(name.data(), text, length) == 0;
  };
  const std::size_t positional = descriptor.positional_names.size();
  // The scan starts past the positional-only parameters, so a keyword naming one of them matches
  // nothing and is reported as unexpected rather than as a duplicate.
  for (std::size_t i = descriptor.positional_only_count; i < positional; ++i) {
    if (matches(descriptor.positional_names[i])) return static_cast<std::ptrdiff_t>(i);
  }
  for (std::size_t i = 0; i < descriptor.keyword_only_names.size(); ++i) {
    if (matches(descriptor.keyword_only_names[i])) {
      // With two positional names, keyword-only name 0 maps to slot 2.
      return static_cast<std::ptrdiff_t>(positional + i);
    }
  }
  return -1;
}

std::string_view slot_name(const ArgumentDescriptor& descriptor, std::size_t slot) {
  const std::size_t positional = descriptor.positional_names.size();
  // The slot must be below slot_count(); the caller only passes indices that keyword_slot
  // returned.
  return slot < positional ? descriptor.positional_names[slot]
                           : descriptor.keyword_only_names[slot - positional];
}

}  // namespace

std::string quoted_name_list(std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Commas appear only with three or more names: two names give "'a' and 'b'", three give
      // "'a', 'b', and 'c'".
      if (names.size() > 2) list.push_back(',');
      list.push_back(' ');
      if (i + 1 == names.size()) list.append("and ");
    }
    list.push_back('\'');
    list.append(names[i]);
    list.push_back('\'');
  }
  return list;
}

namespace argument_error {

PendingError too_many_positional(const ArgumentDescriptor& descriptor, Py_ssize_t given) {
  const std::size_t most = descriptor.positional_names.size();
  const std::size_t least = descriptor.required_positional_count;
  std::string text = function_label(descriptor) + " takes ";
  // With least 1, most 3 and 4 given, the text reads "f() takes from 1 to 3 positional arguments
  // but 4 were given".
  if (least == most) {
    text += std::to_string(most) + (most == 1 ? " positional argument" : " positional arguments");
  } else {
    text +=
        "from " + std::to_string(least) + " to " + std::to_string(most) + " positional arguments";
  }
  text += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  return PendingError::lazy(PyExc_TypeError, std::move(text));
}

PendingError unexpected_keyword(const ArgumentDescriptor& descriptor, PyObject* keyword_name) {
  return PendingError::lazy(PyExc_TypeError, function_label(descriptor) +
                                                 " got an unexpected keyword argument '" +
                                                 display_object(keyword_name) + "'");
}

PendingError multiple_values(const ArgumentDescriptor& descriptor, std::string_view parameter) {
  std::string text = function_label(descriptor) + " got multiple values for argument '";
  text.append(parameter);
  text.push_back('\'');
  return PendingError::lazy(PyExc_TypeError, std::move(text));
}

PendingError missing_required(const ArgumentDescriptor& descriptor,
                              std::span<const std::string_view> missing) {
  const std::size_t count = missing.size();
  std::string text =
      function_label(descriptor) + " missing " + std::to_string(count) +
      (count == 1 ? " required positional argument: " : " required positional arguments: ") +
      quoted_name_list(missing);
  return PendingError::lazy(PyExc_TypeError, std::move(text));
}

}  // namespace argument_error

Fallible<Done> bind_arguments(const ArgumentDescriptor& descriptor, PyObject* const* args,
                              Py_ssize_t positional_count, PyObject* keyword_names,
                              std::span<PyObject*> slots) {
  // Null marks a parameter as not given, and both the duplicate check and the missing check below
  // depend on that.
  check_invariant(slots.size() == descriptor.slot_count(), "one slot per parameter");
  for (PyObject*& slot : slots)
    slot = nullptr;

  const std::size_t given = static_cast<std::size_t>(positional_count);
  const std::size_t positional = descriptor.positional_names.size();
  // Copying at most `positional` arguments keeps writes inside the positional slots even when too
  // many were given.
  const std::size_t copied = given < positional ? given : positional;
  for (std::size_t i = 0; i < copied; ++i)
    slots[i] = args[i];
  // Before any keyword is looked at, so a call with both faults reports the
  // count.
  if (given > positional) return argument_error::too_many_positional(descriptor, positional_count);

  if (keyword_names != nullptr) {
    // The keyword values follow the positional arguments in `args`, so the value for name j is at
    // args[positional_count + j].
    const Py_ssize_t keyword_count = PyTuple_Size(keyword_names);
    for (Py_ssize_t j = 0; j < keyword_count; ++j) {
      PyObject* name = PyTuple_GetItem(keyword_names, j);
      if (name == nullptr) return fetch_error();
      Py_ssize_t length = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name, &length);
      if (text == nullptr) {
        // A name with a lone surrogate has no UTF-8 form, so it can name no
        // parameter.
        PyErr_Clear();
        return argument_error::unexpected_keyword(descriptor, name);
      }
      const std::ptrdiff_t slot = keyword_slot(descriptor, text, static_cast<std::size_t>(length));
      if (slot < 0) return argument_error::unexpected_keyword(descriptor, name);
      PyObject*& target = slots[static_cast<std::size_t>(slot)];
      // A non-null slot was filled either by position or by an earlier keyword, and both cases
      // count as a duplicate.
      if (target != nullptr) {
        return argument_error::multiple_values(
            descriptor, slot_name(descriptor, static_cast<std::size_t>(slot)));
      }
      target = args[positional_count + j];
    }
  }

  // Slots before `given` are filled; every missing name is listed, not
  // only the first. An empty vector allocates nothing.
  std::vector<std::string_view> missing;
  // Only required positional slots are checked, so keyword-only parameters are never listed as
  // missing. With 3 required, 1 given and a keyword filling slot 2, only positional_names[1] is
  // listed.
  for (std::size_t i = given; i < descriptor.required_positional_count; ++i) {
    if (slots[i] == nullptr) missing.push_back(descriptor.positional_names[i]);
  }
  if (!missing.empty()) return argument_error::missing_required(descriptor, missing);
  return Done{};
}

}  // namespace morvanel::python
