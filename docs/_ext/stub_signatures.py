"""The Calvox extension's classes, documented from its stub and its docstrings.

The extension's own docstrings carry no signature Sphinx can read, so the
``calvox-class`` directive takes the parameters and return types of each
method, and the type of each attribute, from the checkout's stub (the file
installed beside the module, which stubtest holds to the module's surface),
and the text from the installed module's docstrings.
"""

import ast
import inspect
import os

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective

import Calvox

STUB = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "Calvox.pyi")


def _signature(function: ast.FunctionDef) -> str:
    arguments = function.args
    arguments.args = [a for a in arguments.args if a.arg not in ("self", "cls")]
    returns = "" if function.name == "__new__" else f" -> {ast.unparse(function.returns)}"
    return f"({ast.unparse(arguments)}){returns}"


def _read_stub(path: str) -> dict[str, list[tuple[str, str, str]]]:
    """Each class's entries in the stub's order, as (kind, name, signature or
    type): kind "class" for the constructor, "method", "property" (read-only)
    or "attribute" (assignable)."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    classes: dict[str, list[tuple[str, str, str]]] = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        entries = classes[node.name] = [("base", ast.unparse(base), "") for base in node.bases]
        for item in node.body:
            if not isinstance(item, ast.FunctionDef):
                continue
            decorators = {ast.unparse(d) for d in item.decorator_list}
            if "property" in decorators:
                entries.append(("property", item.name, ast.unparse(item.returns)))
            elif f"{item.name}.setter" in decorators:
                entries[-1] = ("attribute", *entries[-1][1:])
            elif item.name == "__new__":
                entries.append(("class", node.name, _signature(item)))
            else:
                entries.append(("method", item.name, _signature(item)))
    return classes


CLASSES = _read_stub(STUB)


def _members(name: str) -> list[tuple[str, str, str]]:
    """A class's own entries and those of the stub's bases, constructor first."""
    entries = []
    for kind, member, text in CLASSES[name]:
        entries.extend(_members(member) if kind == "base" else [(kind, member, text)])
    return entries


def _docstring(obj: object) -> list[str]:
    return (inspect.getdoc(obj) or "").splitlines()


class CalvoxClass(SphinxDirective):
    """``.. calvox-class:: new`` documents Calvox.new; ``:members:`` adds its
    methods and attributes."""

    required_arguments = 1
    option_spec = {"members": directives.flag}

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        cls = getattr(Calvox, name)
        entries = _members(name)
        constructor = next(text for kind, _, text in entries if kind == "class")
        lines = [f".. py:class:: {name}{constructor}", "   :module: Calvox", ""]
        lines += ["   " + line for line in _docstring(cls)]
        if "members" in self.options:
            for kind, member, text in entries:
                if kind == "class":
                    continue
                doc = _docstring(getattr(cls, member))
                if kind == "method":
                    lines += ["", f"   .. py:method:: {member}{text}", ""]
                else:
                    lines += ["", f"   .. py:property:: {member}", f"      :type: {text}", ""]
                    doc += ["", "Read-only." if kind == "property" else "Assignable."]
                lines += ["      " + line for line in doc]
        container = nodes.section()
        self.state.nested_parse(StringList(lines, source=STUB), self.content_offset, container)
        return container.children


def setup(app: Sphinx) -> dict[str, bool]:
    app.add_directive("calvox-class", CalvoxClass)
    return {"parallel_read_safe": True}
