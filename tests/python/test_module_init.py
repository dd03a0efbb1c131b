"""The module as an import sees it: its attributes, the function record, and
the exec step with its __all__ handling."""

import ctypes
import importlib.util
import inspect
import os
import shutil
import types

import pytest

import morvanel_core
from helpers import METHODS


def fresh_module():
    """A new module object made from the extension, not yet executed."""
    spec = importlib.util.spec_from_file_location("morvanel_core", morvanel_core.__file__)
    return spec, importlib.util.module_from_spec(spec)


def test_module_attributes():
    assert morvanel_core.__all__ == ["block_reduce", "METHODS"]
    assert morvanel_core.__doc__ == ""
    assert type(morvanel_core.METHODS) is tuple
    assert morvanel_core.METHODS == METHODS
    assert not hasattr(morvanel_core, "PanicException")
    plain = set(dir(types.ModuleType("plain"))) | {"__file__"}
    assert set(dir(morvanel_core)) - plain == {"block_reduce", "METHODS", "__all__"}


def test_function_record():
    f = morvanel_core.block_reduce
    assert f.__name__ == "block_reduce"
    assert f.__qualname__ == "block_reduce"
    assert f.__text_signature__ == "(a, stride, method, fill_value=None, skipna=True)"
    assert f.__doc__ is None
    assert f.__self__ is None
    assert f.__module__ == "morvanel_core"
    parameters = inspect.signature(f).parameters
    assert list(parameters) == ["a", "stride", "method", "fill_value", "skipna"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters.values())
    assert [p.default for p in parameters.values()][3:] == [None, True]
    assert all(p.default is p.empty for p in list(parameters.values())[:3])


def test_import_loads_nothing_else(fresh_python):
    result = fresh_python(
        """
        import sys
        before = set(sys.modules)
        import morvanel_core
        print(sorted(set(sys.modules) - before - {"morvanel_core"}))
        """
    )
    assert result.stdout.strip() == "[]"
    assert result.stderr == ""


def test_module_under_a_package(tmp_path, fresh_python):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(morvanel_core.__file__, package / os.path.basename(morvanel_core.__file__))
    result = fresh_python(
        """
        import sys
        sys.path.insert(0, ".")
        from pkg import morvanel_core
        print(morvanel_core.__name__, morvanel_core.block_reduce.__module__,
              morvanel_core.__all__)
        """,
        cwd=tmp_path,
    )
    assert result.stdout.split(" ", 2) == [
        "pkg.morvanel_core",
        "pkg.morvanel_core",
        "['block_reduce', 'METHODS']\n",
    ]


def exec_module_definition(module):
    """Runs the module's exec step once more. The import system runs it only
    once per module object, so this goes through the C API itself."""
    api = ctypes.pythonapi
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    api.PyModule_ExecDef.restype = ctypes.c_int
    definition = api.PyModule_GetDef(module)
    assert definition
    assert api.PyModule_ExecDef(module, definition) == 0


def test_exec_step_run_twice():
    spec, module = fresh_module()
    spec.loader.exec_module(module)
    first_function, first_methods = module.block_reduce, module.METHODS
    exec_module_definition(module)
    assert module.__all__ == ["block_reduce", "METHODS", "block_reduce", "METHODS"]
    # Both attributes are made anew, not reused.
    assert module.block_reduce is not first_function
    assert module.METHODS is not first_methods
    assert module.METHODS == METHODS


class ListSubclass(list):
    pass


def test_exec_step_appends_to_existing_all():
    spec, module = fresh_module()
    module.__all__ = ListSubclass(["extra"])
    spec.loader.exec_module(module)
    assert type(module.__all__) is ListSubclass
    assert module.__all__ == ["extra", "block_reduce", "METHODS"]


class AllRaisesValueError(types.ModuleType):
    @property
    def __all__(self):
        raise ValueError("no __all__ here")


class MissingAttribute(AttributeError):
    pass


class AllReadOnlyAndMissing(types.ModuleType):
    # Missing (an AttributeError subclass counts), and cannot be set.
    @property
    def __all__(self):
        raise MissingAttribute("__all__")


class RefusesMethods(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "METHODS":
            raise RuntimeError("METHODS refused")
        super().__setattr__(name, value)


@pytest.mark.parametrize(
    "module_class, preset_all, error, message",
    [
        (None, ("tuple", "all"), TypeError, "'tuple' object is not an instance of 'list'"),
        (None, "a str", TypeError, "'str' object is not an instance of 'list'"),
        (AllRaisesValueError, None, ValueError, "no __all__ here"),
        (AllReadOnlyAndMissing, None, AttributeError, "__all__"),
        (RefusesMethods, None, RuntimeError, "METHODS refused"),
    ],
)
def test_exec_step_failures(module_class, preset_all, error, message):
    spec, module = fresh_module()
    if module_class is not None:
        module.__class__ = module_class
    if preset_all is not None:
        module.__all__ = preset_all
    with pytest.raises(error, match=message) as raised:
        spec.loader.exec_module(module)
    assert type(raised.value) is error
    if module_class is RefusesMethods:
        # block_reduce was added, and the name of the refused attribute stays
        # listed.
        assert module.__all__ == ["block_reduce", "METHODS"]
        assert callable(module.block_reduce)
        assert not hasattr(module, "METHODS")
    else:
        assert not hasattr(module, "block_reduce")
