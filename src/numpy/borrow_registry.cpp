#include "numpy/borrow_registry.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "ndview/axis_list.h"
#include "numpy/array_fields.h"
#include "numpy/descriptor.h"
#include "numpy/numpy_api.h"
#include "python/call.h"
#include "python/fallible.h"
#include "python/once_cell.h"
#include "python/owned_ref.h"
#include "python/pending_error.h"
#include "runtime/fatal_error.h"

namespace morvanel::numpy {
namespace {

using python::Fallible;
using python::OwnedRef;
using python::PendingError;

struct BorrowRecord {
  BorrowKey key;
  std::uint64_t shared_count;  // 0 for an exclusive borrow
  bool exclusive;
};

struct RegistryState {
  // The interpreter lock already serialises callers; the mutex keeps the
  // records sound should a caller ever forget it.
  std::mutex mutex;
  std::unordered_map<PyObject*, std::vector<BorrowRecord>> records_by_owner;
};

/// The object that owns an array's memory: follow the bases through NumPy
/// arrays to the first base that is not one, or to the last array.
PyObject* memory_owner(PyObject* array) {
  PyObject* owner = array;
  while (PyObject* base = array_base(owner)) {
    if (!is_ndarray(base)) return base;
    owner = base;
  }
  return owner;
}

BorrowKey make_key(PyObject* array) {
  const auto shape = array_shape(array);
  const auto strides = array_byte_strides(array);
  const auto data = reinterpret_cast<std::uintptr_t>(array_data(array));
  const auto element_size = static_cast<std::uint64_t>(descr_element_size(array_descr(array)));
  BorrowKey key{memory_owner(array), data, data, data, 0, element_size};
  if (has_zero_length_axis(shape)) return key;  // no elements, no memory
  std::intptr_t low = 0;
  std::intptr_t high = 0;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (shape[axis] == 1) continue;
    const std::intptr_t reach = (shape[axis] - 1) * strides[axis];
    (reach < 0 ? low : high) += reach;
    key.stride_gcd =
        std::gcd(key.stride_gcd,
                 static_cast<std::uint64_t>(strides[axis] < 0 ? -strides[axis] : strides[axis]));
  }
  key.begin = data + static_cast<std::uintptr_t>(low);
  key.end = data + static_cast<std::uintptr_t>(high) + element_size;
  return key;
}

bool same_key(const BorrowKey& a, const BorrowKey& b) {
  return a.owner == b.owner && a.begin == b.begin && a.end == b.end && a.data == b.data &&
         a.stride_gcd == b.stride_gcd && a.element_size == b.element_size;
}

/// Whether two borrows of one owner can share a byte. Beyond the byte
/// ranges, every element of a borrow starts at its data pointer plus a
/// multiple of its stride gcd, so borrows that interleave (a[::2] and
/// a[1::2]) are told apart by the bytes they cover modulo the common gcd.
bool may_overlap(const BorrowKey& a, const BorrowKey& b) {
  if (a.begin >= b.end || b.begin >= a.end) return false;
  const std::uint64_t period = std::gcd(a.stride_gcd, b.stride_gcd);
  if (period == 0 || a.element_size + b.element_size > period) return true;
  const auto offset = static_cast<std::intptr_t>(b.data - a.data);
  const auto modulus = static_cast<std::intptr_t>(period);
  const auto r = static_cast<std::uint64_t>(((offset % modulus) + modulus) % modulus);
  return r < a.element_size || period - r < b.element_size;
}

/// Runs a registry operation: C callers from other modules must never see a
/// C++ exception.
template <class Operation>
int contained(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    allocation_failed(sizeof(BorrowRecord));
  } catch (...) {
    abort_process("the borrow registry failed while updating its records");
  }
}

int acquire(void* state_pointer, PyObject* array, BorrowKey* key_out, bool exclusive) {
  return contained([&] {
    if (!is_ndarray(array)) {
      PyErr_SetString(PyExc_TypeError, "the borrow registry records NumPy arrays only");
      return kBorrowError;
    }
    auto& state = *static_cast<RegistryState*>(state_pointer);
    const BorrowKey key = make_key(array);
    std::lock_guard lock(state.mutex);
    std::vector<BorrowRecord>& records = state.records_by_owner[key.owner];
    BorrowRecord* same_shared = nullptr;
    for (BorrowRecord& record : records) {
      if (!may_overlap(record.key, key)) continue;
      // Readers coexist; a writer excludes everyone else.
      if (exclusive || record.exclusive) return kBorrowRefused;
      if (same_key(record.key, key)) same_shared = &record;
    }
    if (same_shared != nullptr) {
      ++same_shared->shared_count;
    } else {
      records.push_back(BorrowRecord{key, exclusive ? 0u : 1u, exclusive});
    }
    *key_out = key;
    return kBorrowDone;
  });
}

int release(void* state_pointer, const BorrowKey* key, bool exclusive) {
  return contained([&] {
    auto& state = *static_cast<RegistryState*>(state_pointer);
    std::lock_guard lock(state.mutex);
    auto found = state.records_by_owner.find(key->owner);
    if (found == state.records_by_owner.end()) return kBorrowRefused;
    std::vector<BorrowRecord>& records = found->second;
    for (auto record = records.begin(); record != records.end(); ++record) {
      if (record->exclusive != exclusive || !same_key(record->key, *key)) continue;
      if (!exclusive && --record->shared_count > 0) return kBorrowDone;
      records.erase(record);
      if (records.empty()) state.records_by_owner.erase(found);
      return kBorrowDone;
    }
    return kBorrowRefused;
  });
}

int acquire_shared_entry(void* state, PyObject* array, BorrowKey* key) {
  return acquire(state, array, key, false);
}
int release_shared_entry(void* state, const BorrowKey* key) {
  return release(state, key, false);
}
int acquire_exclusive_entry(void* state, PyObject* array, BorrowKey* key) {
  return acquire(state, array, key, true);
}
int release_exclusive_entry(void* state, const BorrowKey* key) {
  return release(state, key, true);
}

Fallible<const BorrowRegistryCapsule*> create_registry(PyObject* multiarray) {
  // Never freed: modules that found the capsule keep its pointer for the
  // rest of the process.
  auto* registry = new BorrowRegistryCapsule{kBorrowRegistryVersion,   new RegistryState(),
                                             &acquire_shared_entry,    &release_shared_entry,
                                             &acquire_exclusive_entry, &release_exclusive_entry};
  OwnedRef capsule = OwnedRef::steal(PyCapsule_New(registry, kBorrowRegistryCapsuleName, nullptr));
  if (!capsule || python::into_python([&] {
                    return PyObject_SetAttrString(multiarray, kBorrowRegistryAttribute,
                                                  capsule.get());
                  }) < 0) {
    PendingError error = python::fetch_error();
    capsule.reset();
    delete static_cast<RegistryState*>(registry->state);
    delete registry;
    return error;
  }
  return registry;
}

Fallible<const BorrowRegistryCapsule*> find_or_create_registry() {
  // The element sizes in the keys depend on the descriptor layout.
  c_feature_version();
  const std::string module_name = numpy_core_module() + ".multiarray";
  OwnedRef multiarray = OwnedRef::steal(
      python::into_python([&] { return PyImport_ImportModule(module_name.c_str()); }));
  if (!multiarray) return python::fetch_error();
  OwnedRef capsule = OwnedRef::steal(python::into_python(
      [&] { return PyObject_GetAttrString(multiarray.get(), kBorrowRegistryAttribute); }));
  if (!capsule) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return python::fetch_error();
    PyErr_Clear();
    return create_registry(multiarray.get());
  }
  if (!PyCapsule_CheckExact(capsule.get())) {
    return PendingError::cast(capsule.get(), reinterpret_cast<PyObject*>(&PyCapsule_Type));
  }
  auto* registry = static_cast<const BorrowRegistryCapsule*>(
      PyCapsule_GetPointer(capsule.get(), kBorrowRegistryCapsuleName));
  if (registry == nullptr) return python::fetch_error();
  if (registry->version == 0) {
    return PendingError::lazy(PyExc_ValueError,
                              "the registry on " + module_name + " reports version 0");
  }
  return registry;
}

python::OnceCell<const BorrowRegistryCapsule*> registry_cell;

}  // namespace

const BorrowRegistryCapsule& borrow_registry() {
  return *registry_cell.get_or_fail(find_or_create_registry,
                                    "Failed to obtain the array borrow registry");
}

}  // namespace morvanel::numpy
