"""The type stub of `Calvox` against the module itself.

stubtest compares names, kinds and read-only-ness, but the methods carry no
signature it can read, so the argument names and result types of the stub are
checked here by calling every method with the arguments the stub declares.
"""

import ast
import filecmp
import os
import subprocess
import sys
from pathlib import Path

import pytest

import Calvox

STUB = Path(__file__).resolve().parent.parent / "Calvox.pyi"
TREE = ast.parse(STUB.read_text())

# A value the module accepts for each argument type the stub uses, chosen to be
# valid on the local-coefficient fixture grid (4 x 3 x 2, two types); a few
# arguments need values of their own.
BY_NAME = {"pos0": (0, 0, 0), "pos1": (3, 2, 1), "version": 2}
SAMPLES = {
    "_Int": 1,
    "_Float": 0.5,
    "_Pos": (1, 2, 1),
    "_Triple": (1.0, 2.0, 3.0),
    "_IntTriple": (0, 1, 0),
}


def stub_class(name):
    return next(node for node in TREE.body if isinstance(node, ast.ClassDef) and node.name == name)


def methods(cls):
    return [node for node in cls.body if isinstance(node, ast.FunctionDef) and not node.decorator_list]


def parameters(function):
    return function.args.args[1:]


def matches(value, annotation):
    """Whether a result has the shape the stub's return annotation gives."""
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.Name):
        return type(value) is {"int": int, "float": float}[annotation.id]
    assert isinstance(annotation, ast.Subscript) and annotation.value.id == "tuple"
    items = annotation.slice.elts
    return isinstance(value, tuple) and len(value) == len(items) and all(map(matches, value, items))


def arguments(function, grid, tmp_path):
    values = {}
    for arg in parameters(function):
        kind = ast.unparse(arg.annotation)
        if arg.arg in BY_NAME:
            values[arg.arg] = BY_NAME[arg.arg]
        elif kind == "str":
            values[arg.arg] = os.fspath(tmp_path / "grid.gz")
        elif kind == "_AnyGrid":
            values[arg.arg] = grid
        else:
            values[arg.arg] = SAMPLES[kind]
    return values


GRID_METHODS = methods(stub_class("_Grid"))


def test_stub_lists_every_method():
    runtime = {name for name in dir(Calvox.new) if not name.startswith("_") and callable(getattr(Calvox.new, name))}
    assert {m.name for m in GRID_METHODS} == runtime
    assert len(GRID_METHODS) == 42


@pytest.mark.parametrize("by_keyword", [True, False], ids=["keywords", "positions"])
@pytest.mark.parametrize("method", GRID_METHODS, ids=lambda m: m.name)
def test_method_takes_the_stub_arguments_and_returns_its_type(method, by_keyword, local_grid, tmp_path):
    values = arguments(method, local_grid, tmp_path)
    call = getattr(local_grid, method.name)
    result = call(**values) if by_keyword else call(*values.values())
    assert matches(result, method.returns), (method.name, result)


@pytest.mark.parametrize("method", [m for m in GRID_METHODS if not parameters(m)], ids=lambda m: m.name)
def test_methods_without_parameters_refuse_an_argument(method, grid):
    with pytest.raises(TypeError):
        getattr(grid, method.name)(1)


@pytest.mark.parametrize("name", ["new", "read", "copy", "clone"])
@pytest.mark.parametrize("by_keyword", [True, False], ids=["keywords", "positions"])
def test_constructor_takes_the_stub_arguments(name, by_keyword, local_grid, tmp_path):
    local_grid.write(os.fspath(tmp_path / "grid.gz"), 1)
    constructor = next(node for node in stub_class(name).body if isinstance(node, ast.FunctionDef))
    values = arguments(constructor, local_grid, tmp_path)
    grid_type = getattr(Calvox, name)
    grid = grid_type(**values) if by_keyword else grid_type(*values.values())
    assert type(grid) is grid_type


def properties(writable):
    decorated = [
        (node.name, ast.unparse(node.decorator_list[0]))
        for node in stub_class("_Grid").body
        if isinstance(node, ast.FunctionDef) and node.decorator_list
    ]
    setters = {name for name, decorator in decorated if decorator.endswith(".setter")}
    return [name for name, decorator in decorated if decorator == "property" and (name in setters) == writable]


@pytest.mark.parametrize("name", properties(writable=False))
def test_read_only_in_the_stub_is_read_only_at_run_time(name, grid):
    with pytest.raises(AttributeError):
        setattr(grid, name, getattr(grid, name))


@pytest.mark.parametrize("name", properties(writable=True))
def test_writable_in_the_stub_takes_its_own_value_back(name, grid):
    setattr(grid, name, getattr(grid, name))


def test_constants_match_the_stub():
    constants = {
        node.target.id: node.value.value
        for node in TREE.body
        if isinstance(node, ast.AnnAssign) and isinstance(node.value, ast.Constant)
    }
    assert constants == {name: getattr(Calvox, name) for name in constants}
    assert set(constants) == {"BoundInsulate", "BoundPeriodic", "InterCond", "InterTrans"}


def test_stub_is_installed_where_editors_and_mypy_look():
    site = Path(Calvox.__file__).parent
    assert filecmp.cmp(site / "Calvox.pyi", STUB, shallow=False)
    assert filecmp.cmp(site / "Calvox-stubs" / "__init__.pyi", STUB, shallow=False)


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy")
    # The stub of this checkout comes first, ahead of the installed copy.
    env = dict(os.environ, MYPYPATH=os.fspath(STUB.parent))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "Calvox", "--mypy-config-file", os.devnull],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
