#include "numpy/buffer_holder.h"

#include <bit>

#include "python/boundary_guard.h"
#include "python/call.h"
#include "python/fallible.h"
#include "python/once_cell.h"
#include "python/pending_error.h"
#include "runtime/fatal_error.h"

namespace morvanel::numpy {
namespace {

using python::Fallible;
using python::OwnedRef;

void release_held_buffer(BufferHolderObject* holder) noexcept {
  // A holder whose fields were never stored has nothing to release.
  if (holder->release != nullptr) {
    holder->release(holder->buffer, holder->length, holder->capacity);
  }
  holder->release = nullptr;
  holder->buffer = nullptr;
}

void holder_dealloc(PyObject* self) {
  python::boundary_guard_void(
      [self]() -> Fallible<python::Done> {
        release_held_buffer(reinterpret_cast<BufferHolderObject*>(self));
        PyTypeObject* type = Py_TYPE(self);
        std::bit_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
        // Instances of a heap type hold a reference to it.
        Py_DecRef(reinterpret_cast<PyObject*>(type));
        return python::Done{};
      },
      nullptr);
}

PyType_Slot holder_slots[] = {
    {Py_tp_dealloc, std::bit_cast<void*>(&holder_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the memory of an array returned by morvanel_core.")},
    {0, nullptr},
};

PyType_Spec holder_spec = {
    kBufferHolderName,
    static_cast<int>(sizeof(BufferHolderObject)),
    0,
    // Only the module makes holders: one made from Python would own nothing.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    holder_slots,
};

python::OnceCell<PyTypeObject*> holder_type_cell;

}  // namespace

PyTypeObject* buffer_holder_type() {
  return holder_type_cell.get_or_fail([]() -> Fallible<PyTypeObject*> {
    PyObject* made = PyType_FromSpec(&holder_spec);
    if (made == nullptr) {
      // The Python error goes to sys.unraisablehook, and the fatal error
      // only names the class. Taken through fetch_error like every
      // other: a PanicException coming back resumes its own fatal error.
      python::raise_pending_error(python::fetch_error());
      python::write_unraisable(nullptr);
      fatal_error(std::string("Failed to create the class ") + kBufferHolderName);
    }
    return reinterpret_cast<PyTypeObject*>(made);
  });
}

OwnedRef make_buffer_holder(ReleaseBuffer release, void* buffer, std::size_t length,
                            std::size_t capacity) {
  struct ReleaseUnlessHeld {
    ReleaseBuffer release;
    void* buffer;
    std::size_t length;
    std::size_t capacity;
    bool held = false;
    ~ReleaseUnlessHeld() {
      if (!held) release(buffer, length, capacity);
    }
  } pending{release, buffer, length, capacity};

  PyTypeObject* type = buffer_holder_type();
  // The class has no tp_new of its own, so object's is called directly.
  auto object_new = std::bit_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
  OwnedRef holder;
  if (object_new != nullptr) {
    OwnedRef no_arguments = OwnedRef::steal(PyTuple_New(0));
    if (no_arguments) holder = OwnedRef::steal(object_new(type, no_arguments.get(), nullptr));
  }
  if (!holder) {
    std::string description = python::describe_error(python::fetch_error());
    fatal_error("Failed to create slice container: " + description);
  }
  auto* fields = reinterpret_cast<BufferHolderObject*>(holder.get());
  fields->release = release;
  fields->buffer = buffer;
  fields->length = length;
  fields->capacity = capacity;
  pending.held = true;
  return holder;
}

}  // namespace morvanel::numpy
