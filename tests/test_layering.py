"""tools/layering.py: the include arrows between the folders of src/."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT

SCRIPT = os.path.join(ROOT, "tools", "layering.py")


def layering(src):
    return subprocess.run([sys.executable, SCRIPT, str(src)], capture_output=True, text=True, timeout=60)


def tree(root, files):
    for name, text in files.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root / "src"


# Arrows every layer may draw: down, within its own folder, to system headers,
# to Python.h from the folders that face Python, and to mpi.h from source files
# and the one header that declares the communicator.
ALLOWED = {
    "platform/limits.hpp": "#include <cstdint>\n",
    "grid/grid.cpp": '#include "grid/grid.hpp"\n#include "platform/limits.hpp"\n',
    "solver/step.cpp": '#include "solver/step.hpp"\n#include "grid/grid.hpp"\n',
    "steady/steady.cpp": '#include "solver/flow.hpp"\n#include <mpi.h>\n',
    "steady/communicator.hpp": '#include <mpi.h>\n#include "steady/collective.hpp"\n',
    "steady/linear.cpp": '#include "steady/communicator.hpp"\n',
    "pyshared/errors.hpp": '#define PY_SSIZE_T_CLEAN\n#include <Python.h>\n#include "grid/status.hpp"\n',
    "kit/native.cpp": '#include "pyshared/errors.hpp"\n#include "steady/steady.hpp"\n',
    "module/module.cpp": '#include "pyshared/errors.hpp"\n#include "io/grid_file.hpp"\n',
}


def test_todays_tree_and_every_allowed_arrow_pass(tmp_path):
    for src in (os.path.join(ROOT, "src"), tree(tmp_path, ALLOWED)):
        result = layering(src)
        assert (result.returncode, result.stdout) == (0, ""), result.stdout + result.stderr


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("grid/grid.cpp", '#include "solver/step.hpp"\n', "src/grid/grid.cpp: includes solver/step.hpp"),
        ("edit/point.cpp", '  #  include "io/fields.hpp"\n', "src/edit/point.cpp: includes io/fields.hpp"),
        ("solver/flow.hpp", '#include "steady/norm.hpp"\n', "includes steady/norm.hpp, which is not below solver"),
        ("kit/grids.hpp", '#include "module/grid_object.hpp"\n', "includes module/grid_object.hpp"),
        ("module/bind_io.cpp", '#include "kit/field.hpp"\n', "includes kit/field.hpp"),
        ("steady/steady.cpp", '#include "pyshared/errors.hpp"\n', "includes pyshared/errors.hpp"),
        ("solver/team.cpp", "#include <Python.h>\n", "src/solver/team.cpp: includes Python.h"),
        ("gui/window.cpp", "", "folder gui has no layer"),
        ("steady/collective.hpp", "#include <mpi.h>\n", "src/steady/collective.hpp: includes mpi.h"),
        (
            "steady/stencil.hpp",
            '#include "steady/communicator.hpp"\n',
            "src/steady/stencil.hpp: includes steady/communicator",
        ),
    ],
    ids=[
        "grid-up",
        "sibling",
        "solver-up",
        "kit-into-module",
        "module-into-kit",
        "core-into-python",
        "python-h",
        "new-folder",
        "mpi-h-in-header",
        "communicator-in-header",
    ],
)
def test_a_broken_rule_fails_and_is_named(tmp_path, name, text, message):
    result = layering(tree(tmp_path, {**ALLOWED, name: ALLOWED.get(name, "") + text}))
    assert result.returncode == 1
    assert message in result.stdout
    assert len(result.stdout.splitlines()) == 1
