"""The process-wide array borrow registry, reached with ctypes as another
extension module would reach it: through the capsule on NumPy's core
``multiarray`` module and the function pointers it holds.
"""

import contextlib
import ctypes

import numpy as np

ATTRIBUTE = "_morvanel_borrow_registry"
CAPSULE_NAME = b"morvanel_numpy.borrow_registry"

DONE, REFUSED = 0, 1


class BorrowKey(ctypes.Structure):
    _fields_ = [
        ("owner", ctypes.c_void_p),
        ("begin", ctypes.c_size_t),
        ("end", ctypes.c_size_t),
        ("data", ctypes.c_size_t),
        ("stride_gcd", ctypes.c_uint64),
        ("element_size", ctypes.c_uint64),
    ]


# PYFUNCTYPE: called with the interpreter lock held, and a Python error set
# by the callee is raised.
ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object, ctypes.POINTER(BorrowKey))
RELEASE = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(BorrowKey))


class RegistryCapsule(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("state", ctypes.c_void_p),
        ("acquire_shared", ACQUIRE),
        ("release_shared", RELEASE),
        ("acquire_exclusive", ACQUIRE),
        ("release_exclusive", RELEASE),
    ]


_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def multiarray():
    if np.lib.NumpyVersion(np.__version__).major >= 2:
        import numpy._core.multiarray as module
    else:
        import numpy.core.multiarray as module
    return module


def registry():
    """The registry's capsule struct. It exists once the module has run one
    call that got as far as borrowing."""
    capsule = getattr(multiarray(), ATTRIBUTE)
    return RegistryCapsule.from_address(_get_pointer(capsule, CAPSULE_NAME))


def make_capsule(struct):
    """A capsule over `struct` under the registry's name (the struct must
    outlive it)."""
    return _new_capsule(ctypes.addressof(struct), CAPSULE_NAME, None)


def acquire(array, exclusive):
    reg = registry()
    key = BorrowKey()
    function = reg.acquire_exclusive if exclusive else reg.acquire_shared
    return function(reg.state, array, ctypes.byref(key)), key


def release(key, exclusive):
    reg = registry()
    function = reg.release_exclusive if exclusive else reg.release_shared
    return function(reg.state, ctypes.byref(key))


@contextlib.contextmanager
def exclusive_borrow(array):
    """Holds an exclusive borrow of `array`, as a writer in another module would."""
    status, key = acquire(array, exclusive=True)
    assert status == DONE, "the array was already borrowed"
    try:
        yield key
    finally:
        assert release(key, exclusive=True) == DONE


def assert_not_borrowed(array):
    """Nothing overlapping `array` is recorded: an exclusive borrow is granted."""
    status, key = acquire(array, exclusive=True)
    assert status == DONE, "a borrow of the array was left behind"
    assert release(key, exclusive=True) == DONE
