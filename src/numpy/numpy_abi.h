// The few facts of NumPy's C ABI that the module relies on: table slots,
// struct layouts, type numbers and flags. They are stable across NumPy 1.x
// and 2.x except the descriptor, whose layout changed with C feature
// version 18 (NumPy 2.0). NumPy's own headers are deliberately not used, so
// one build serves both major versions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "python/capi.h"

namespace morvanel::numpy::abi {

/// NumPy's npy_intp: a pointer-sized signed integer.
using npy_intp = Py_ssize_t;
static_assert(sizeof(npy_intp) == sizeof(void*));

/// Slots of the `_ARRAY_API` table.
inline constexpr std::size_t kSlotArrayType = 2;
inline constexpr std::size_t kSlotDescrFromType = 45;
inline constexpr std::size_t kSlotNewFromDescr = 94;
inline constexpr std::size_t kSlotEquivTypes = 182;
inline constexpr std::size_t kSlotGetNDArrayCFeatureVersion = 211;
inline constexpr std::size_t kSlotSetBaseObject = 282;

// Descriptors are passed as plain objects: only their element size is read,
// through the layouts below.
using DescrFromTypeFn = PyObject* (*)(int type_number);
using NewFromDescrFn = PyObject* (*)(PyTypeObject* subtype, PyObject* descr, int nd,
                                     const npy_intp* dims, const npy_intp* strides, void* data,
                                     int flags, PyObject* obj);
using EquivTypesFn = unsigned char (*)(PyObject* d1, PyObject* d2);
using GetNDArrayCFeatureVersionFn = unsigned int (*)();
using SetBaseObjectFn = int (*)(PyObject* array, PyObject* base);

/// The leading fields of an array object, the same in 1.x and 2.x.
struct ArrayObjectFields {
  PyObject ob_base;
  char* data;
  int nd;
  npy_intp* dimensions;
  npy_intp* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
};

/// The descriptor's leading fields up to its element size, NumPy 1.x.
struct DescrFields1 {
  PyObject ob_base;
  PyTypeObject* typeobj;
  char kind;
  char type;
  char byteorder;
  char flags;
  int type_num;
  int elsize;
};

/// The same, NumPy 2.x: the flags moved and widened, elsize became npy_intp.
struct DescrFields2 {
  PyObject ob_base;
  PyTypeObject* typeobj;
  char kind;
  char type;
  char byteorder;
  char former_flags;
  int type_num;
  std::uint64_t flags;
  npy_intp elsize;
};

/// The first C feature version with the 2.x descriptor layout.
inline constexpr unsigned int kFirstFeatureVersion2 = 18;

static_assert(offsetof(ArrayObjectFields, data) == 2 * sizeof(void*));
static_assert(offsetof(DescrFields1, elsize) == 4 * sizeof(void*));
static_assert(offsetof(DescrFields2, elsize) == 5 * sizeof(void*));

/// Type numbers of the C types behind the element types.
inline constexpr int kTypeUByte = 2;
inline constexpr int kTypeShort = 3;
inline constexpr int kTypeUShort = 4;
inline constexpr int kTypeInt = 5;
inline constexpr int kTypeLong = 7;
inline constexpr int kTypeLongLong = 9;
inline constexpr int kTypeFloat = 11;
inline constexpr int kTypeDouble = 12;

/// Array flag: the data may be written.
inline constexpr int kArrayWriteable = 0x0400;

}  // namespace morvanel::numpy::abi
