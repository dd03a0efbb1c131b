"""Sub-interpreters: the module declares that it cannot be loaded in one."""

import pytest

REFUSED = "does not support loading in subinterpreters"


def test_module_refuses_subinterpreters():
    # Private modules: _interpreters from 3.13 on, _xxsubinterpreters before.
    try:
        import _interpreters as interpreters
    except ImportError:
        interpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = interpreters.create()
    try:
        try:
            failure = interpreters.run_string(interpreter, "import morvanel_core")
            report = failure.formatted if failure is not None else "imported"
        except Exception as error:  # 3.12 raises where 3.13 returns
            report = str(error)
    finally:
        interpreters.destroy(interpreter)
    assert "ImportError" in report
    assert REFUSED in report
