"""The borrow registry shared with other extension modules: its capsule, its
rules for shared and exclusive borrows, and what block_reduce does while a
writer in another module holds the input."""

import numpy as np
import pytest

import borrow_registry as reg
import morvanel_core

@pytest.fixture(autouse=True)
def registry_exists():
    # The registry is made by the first borrow of the process.
    morvanel_core.block_reduce(np.zeros(2), [1], "sum")


def panic_of(call):
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value).__name__ == "PanicException"
    assert type(caught.value).__bases__ == (BaseException,)
    return str(caught.value)


def test_capsule_layout():
    capsule = getattr(reg.multiarray(), reg.ATTRIBUTE)
    assert type(capsule).__name__ == "PyCapsule"
    assert reg.registry().version == 1


def test_exclusive_borrow_makes_block_reduce_panic_until_released():
    a = np.arange(24.0).reshape(4, 6)
    with reg.exclusive_borrow(a):
        message = panic_of(lambda: morvanel_core.block_reduce(a, (2, 2), "mean"))
        assert "already borrowed" in message
        # Views of the same memory are refused too; other memory is not.
        panic_of(lambda: morvanel_core.block_reduce(a[1:, ::-1], (1, 1), "sum"))
        panic_of(lambda: morvanel_core.block_reduce(a.T.reshape(6, 4), (1, 1), "sum"))
        assert morvanel_core.block_reduce(a.copy(), (2, 2), "max").shape == (2, 3)
    assert morvanel_core.block_reduce(a, (2, 2), "mean").tolist() == [[3.5, 5.5, 7.5], [15.5, 17.5, 19.5]]
    reg.assert_not_borrowed(a)


@pytest.mark.parametrize(
    "written, read, conflict",
    [
        (np.s_[::2], np.s_[1::2], False),  # interleaved elements never share a byte
        (np.s_[:4], np.s_[4:], False),
        (np.s_[:5], np.s_[4:], True),
        (np.s_[::3], np.s_[::2], True),
        (np.s_[2:3], np.s_[::-1], True),
        (np.s_[3:3], np.s_[:], False),  # an empty array holds no memory
    ],
    ids=["interleaved", "adjacent", "one-shared", "different-steps", "one-in-reversed", "empty"],
)
def test_overlap_between_slices_of_one_array(written, read, conflict):
    base = np.arange(12.0)
    with reg.exclusive_borrow(base[written]):
        run = lambda: morvanel_core.block_reduce(base[read], [1], "nearest")
        if conflict:
            panic_of(run)
        else:
            assert run().tolist() == base[read].tolist()


def test_owner_is_found_through_the_bases():
    # The owner is the first base that is not an array (here the memoryview
    # over a bytearray), however many arrays lie between.
    memory = bytearray(64)
    flat = np.frombuffer(memory, dtype=np.float64)
    chain = flat.reshape(2, 4)[:, 1:].T
    assert chain.base is flat and type(flat.base) is memoryview
    with reg.exclusive_borrow(chain[0]):
        panic_of(lambda: morvanel_core.block_reduce(flat[:2], [1], "sum"))
        assert morvanel_core.block_reduce(flat[6:], [1], "sum").shape == (2,)
    # An array that owns its memory is its own owner.
    owner = np.zeros(8)
    with reg.exclusive_borrow(owner[::-1][3:]):
        panic_of(lambda: morvanel_core.block_reduce(owner.reshape(2, 4), (1, 1), "sum"))


def test_shared_and_exclusive_rules():
    a = np.arange(8, dtype=np.int32)
    status, shared_1 = reg.acquire(a, exclusive=False)
    assert status == reg.DONE
    status, shared_2 = reg.acquire(a[::-1], exclusive=False)
    assert status == reg.DONE
    # Readers coexist with each other and with block_reduce, never with a writer.
    assert morvanel_core.block_reduce(a, [4], "sum").tolist() == [6, 22]
    assert reg.acquire(a[2:3], exclusive=True)[0] == reg.REFUSED
    assert reg.release(shared_1, exclusive=False) == reg.DONE
    assert reg.acquire(a, exclusive=True)[0] == reg.REFUSED  # one reader left
    assert reg.release(shared_2, exclusive=False) == reg.DONE
    # The count is per borrow: a second release of the same key finds nothing.
    assert reg.release(shared_2, exclusive=False) == reg.REFUSED

    status, writer = reg.acquire(a, exclusive=True)
    assert status == reg.DONE
    assert reg.acquire(a[1:2], exclusive=True)[0] == reg.REFUSED
    assert reg.acquire(a, exclusive=False)[0] == reg.REFUSED
    assert reg.release(writer, exclusive=False) == reg.REFUSED  # not a shared borrow
    assert reg.release(writer, exclusive=True) == reg.DONE
    reg.assert_not_borrowed(a)


def test_registry_refuses_what_is_not_an_array():
    with pytest.raises(TypeError, match="NumPy arrays"):
        reg.acquire([1.0, 2.0], exclusive=False)


def test_registry_of_another_module_is_used_and_a_bad_one_refused(fresh_python):
    # A fresh process, so that the module looks the registry up again.
    out = fresh_python(
        """
        import ctypes
        import numpy as np
        import borrow_registry as reg
        import morvanel_core

        def panic(call):
            try:
                call()
            except BaseException as e:
                assert type(e).__name__ == "PanicException", repr(e)
                return str(e)
            raise AssertionError("no panic")

        a = np.arange(4.0)
        module = reg.multiarray()
        zero = reg.RegistryCapsule(version=0)
        setattr(module, reg.ATTRIBUTE, reg.make_capsule(zero))
        print(panic(lambda: morvanel_core.block_reduce(a, [2], "sum")))
        setattr(module, reg.ATTRIBUTE, 7)
        print(panic(lambda: morvanel_core.block_reduce(a, [2], "sum")))
        delattr(module, reg.ATTRIBUTE)
        # Tried again: now created, and used.
        assert morvanel_core.block_reduce(a, [2], "sum").tolist() == [1.0, 5.0]
        with reg.exclusive_borrow(a):
            print(panic(lambda: morvanel_core.block_reduce(a, [2], "sum")))
        """
    ).stdout
    version, not_capsule, borrowed = out.splitlines()
    assert version.startswith("Failed to obtain the array borrow registry: ValueError: ")
    assert "reports version 0" in version
    assert not_capsule == (
        "Failed to obtain the array borrow registry: "
        "TypeError: 'int' object is not an instance of 'PyCapsule'"
    )
    assert "already borrowed" in borrowed
