"""The result array: a plain, C-ordered, writeable numpy.ndarray over the
engine's own buffer, owned by a holder object that is its base; empty
results; and a result too large to allocate."""

import gc

import numpy as np
import pytest

import borrow_registry as reg
import morvanel_core
from helpers import f64_from_bits


class Sub(np.ndarray):
    pass


def inputs():
    c = np.arange(48, dtype=np.float32).reshape(6, 8)
    masked = np.ma.array(c, mask=c % 3 == 0)
    return {
        "c-order": c,
        "fortran": np.asfortranarray(c),
        "reversed": c[::-1, ::-1],
        "stepped": np.arange(96, dtype=np.float32).reshape(6, 16)[:, ::2],
        "subclass": c.view(Sub),
        "masked": masked,
    }


@pytest.mark.parametrize("name", list(inputs()))
def test_result_is_a_plain_array_over_its_own_buffer(name):
    a = inputs()[name]
    result = morvanel_core.block_reduce(a, (3, 4), "sum")
    assert type(result) is np.ndarray
    assert result.dtype == np.float32 and result.shape == (2, 2)
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.aligned
    assert not result.flags.owndata
    holder = result.base
    assert type(holder).__qualname__ == "BufferHolder"
    assert type(holder).__module__ == "morvanel_numpy"
    assert not isinstance(holder, np.ndarray)
    # A masked array's mask plays no part: its data is reduced.
    plain = np.asarray(a).view(np.ndarray)
    assert not np.shares_memory(result, plain)
    assert result.tolist() == [[plain[i:i + 3, j:j + 4].sum() for j in (0, 4)] for i in (0, 3)]


def test_result_outlives_the_input_and_can_be_written():
    a = np.arange(1000.0).reshape(10, 100)
    result = morvanel_core.block_reduce(a, (5, 50), "mean")
    expected = result.copy()
    del a
    gc.collect()
    np.ones((10, 100))  # likely reuses the input's memory
    assert result.tolist() == expected.tolist()
    result[0, 0] = -1.0
    assert result[0, 0] == -1.0
    other = morvanel_core.block_reduce(np.ones(4), [2], "sum")
    assert other.base is not result.base


def test_all_ones_nearest_is_a_bitwise_copy_not_the_input():
    patterns = [0x7FF8000000000001, 0xFFF0000000000ABC, 0x8000000000000000, 0x7FF0000000000000, 0x3FF0000000000001]
    a = np.array([f64_from_bits(p) for p in patterns])
    result = morvanel_core.block_reduce(a, [1], "nearest")
    assert result is not a and not np.shares_memory(result, a)
    assert result.view(np.uint64).tolist() == patterns


def test_holder_cannot_be_made_from_python():
    holder_type = type(morvanel_core.block_reduce(np.ones(2), [1], "sum").base)
    with pytest.raises(TypeError):
        holder_type()
    with pytest.raises(TypeError):
        holder_type.__new__(holder_type)
    with pytest.raises(TypeError):
        class Derived(holder_type):
            pass


@pytest.mark.parametrize(
    "shape, stride, out_shape",
    [((0,), [1], (0,)), ((0,), [5], (0,)), ((0, 7), (1, 3), (0, 2)), ((5, 0, 2), (2, 1, 4), (2, 0, 1)),
     ((3, 4, 0, 1), (1, 1, 1, 1), (3, 4, 0, 1))],
    ids=str,
)
@pytest.mark.parametrize("dtype", [np.uint8, np.int64, np.float64], ids=str)
def test_empty_results_are_wrapped_like_any_other(shape, stride, out_shape, dtype):
    result = morvanel_core.block_reduce(np.zeros(shape, dtype), stride, "mean")
    assert type(result) is np.ndarray and result.dtype == dtype and result.shape == out_shape
    assert result.flags.c_contiguous and result.flags.writeable and not result.flags.owndata
    assert type(result.base).__qualname__ == "BufferHolder"
    assert result.ctypes.data != 0 and result.ctypes.data % result.dtype.alignment == 0
    assert result.sum() == 0 and result.copy().shape == out_shape


def test_result_too_large_is_a_memory_error_and_the_module_goes_on():
    source = np.zeros(1, np.uint8)
    huge = np.broadcast_to(source, (2**31, 2**31))
    with pytest.raises(MemoryError) as caught:
        morvanel_core.block_reduce(huge, (1, 1), "nearest")
    assert str(2**62) in str(caught.value)
    reg.assert_not_borrowed(source)
    assert morvanel_core.block_reduce(huge[:4, :6], (2, 3), "max").tolist() == [[0, 0], [0, 0]]
