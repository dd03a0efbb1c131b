"""Binding of block_reduce's arguments to its parameters, the standard
argument errors, and calls nested inside a conversion hook. (Fatal errors
turning into PanicException: test_panic_exception.py.)"""

import sys

import numpy as np
import pytest

from morvanel_core import block_reduce

A = np.arange(16.0).reshape(4, 4)
S = (2, 2)
PREFIX = "block_reduce() "


class UnprintableName(str):
    def __str__(self):
        raise RuntimeError("no str for this keyword")


# (positional arguments, keyword arguments, message after "block_reduce() ")
ARGUMENT_ERRORS = [
    ((), {}, "missing 3 required positional arguments: 'a', 'stride', and 'method'"),
    ((A,), {}, "missing 2 required positional arguments: 'stride' and 'method'"),
    ((A, S), {}, "missing 1 required positional argument: 'method'"),
    ((), {"method": "mean"}, "missing 2 required positional arguments: 'a' and 'stride'"),
    ((), {"a": A, "method": "mean"}, "missing 1 required positional argument: 'stride'"),
    ((), {"stride": S, "method": "mean"}, "missing 1 required positional argument: 'a'"),
    (
        (),
        {"fill_value": 1.0, "skipna": True},
        "missing 3 required positional arguments: 'a', 'stride', and 'method'",
    ),
    ((A, S, "mean", None, True, 6), {}, "takes from 3 to 5 positional arguments but 6 were given"),
    ((1, 2, 3, 4, 5, 6), {}, "takes from 3 to 5 positional arguments but 6 were given"),
    # The count is checked before any keyword is looked at.
    ((1,) * 7, {"bogus": 1}, "takes from 3 to 5 positional arguments but 7 were given"),
    ((A,), {"a": A}, "got multiple values for argument 'a'"),
    ((A, S, "mean", None, True), {"skipna": False}, "got multiple values for argument 'skipna'"),
    ((A, S, "mean", None), {"fill_value": 0.0}, "got multiple values for argument 'fill_value'"),
    ((A, S, "mean"), {"A": 1}, "got an unexpected keyword argument 'A'"),
    ((A, S, "mean"), {"fill": 1}, "got an unexpected keyword argument 'fill'"),
    ((A, S, "mean"), {"skipna ": True}, "got an unexpected keyword argument 'skipna '"),
    ((A, S, "mean"), {"Method": "mean"}, "got an unexpected keyword argument 'Method'"),
    # No Unicode normalisation: U+FB01 is not "fi".
    ((A, S, "mean"), {"\ufb01ll_value": 1}, "got an unexpected keyword argument '\ufb01ll_value'"),
    ((A, S, "mean"), {"zz": 1, "yy": 2}, "got an unexpected keyword argument 'zz'"),
    # Keywords come before the missing-argument test and the conversions.
    ((), {"bogus": 1}, "got an unexpected keyword argument 'bogus'"),
    (([1, 2], "not a stride", 3), {"bogus": 1}, "got an unexpected keyword argument 'bogus'"),
    ((A,), {"zz": 1, "a": A}, "got an unexpected keyword argument 'zz'"),
    ((A,), {"a": A, "zz": 1}, "got multiple values for argument 'a'"),
    # A name with no UTF-8 form is shown with U+FFFD in place of the surrogate.
    ((A, S, "mean"), {"\udce9t\u00e9": 1}, "got an unexpected keyword argument '\ufffdt\u00e9'"),
    # A str subclass names the parameter its text spells.
    ((A,), {UnprintableName("a"): A}, "got multiple values for argument 'a'"),
]


@pytest.mark.parametrize("args, kwargs, message", ARGUMENT_ERRORS)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        block_reduce(*args, **kwargs)
    assert type(raised.value) is TypeError
    assert str(raised.value) == PREFIX + message
    assert raised.value.__cause__ is None


def test_unprintable_keyword_name():
    reported = []
    hook, sys.unraisablehook = sys.unraisablehook, reported.append
    try:
        with pytest.raises(TypeError) as raised:
            block_reduce(A, S, "mean", **{UnprintableName("zz"): 1})
    finally:
        sys.unraisablehook = hook
    assert str(raised.value) == PREFIX + "got an unexpected keyword argument '<unprintable " \
        "UnprintableName object>'"
    assert [type(r.exc_value) for r in reported] == [RuntimeError]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((A, S, "sum"), {}),
        ((A, S, "sum", None, True), {}),
        ((), {"a": A, "stride": S, "method": "sum", "fill_value": None, "skipna": True}),
        ((), {"skipna": True, "fill_value": None, "method": "sum", "stride": S, "a": A}),
        ((A,), {"method": "sum", "stride": S}),
        ((A, S), {"skipna": True, "method": "sum"}),
    ],
)
def test_every_parameter_by_position_or_keyword(args, kwargs):
    result = block_reduce(*args, **kwargs)
    np.testing.assert_array_equal(result, [[10.0, 18.0], [42.0, 50.0]])


def test_calls_nest_inside_a_conversion_hook():
    # A hook that calls block_reduce itself: the inner call binds and runs on
    # its own, and the outer call goes on with the hook's value afterwards.
    inner_results = []

    class NestedIndex:
        def __index__(self):
            inner_results.append(block_reduce(A, S, "max"))
            return 2

    result = block_reduce(A, (NestedIndex(), NestedIndex()), "sum")
    np.testing.assert_array_equal(result, [[10.0, 18.0], [42.0, 50.0]])
    assert len(inner_results) == 2
    np.testing.assert_array_equal(inner_results[0], [[5.0, 7.0], [13.0, 15.0]])
