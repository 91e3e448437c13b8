"""meson.build: where HYPRE is missing, Calvox still configures without the solver."""

import json
import subprocess
import sys

import pytest

from conftest import ROOT, sanitized

pytest.importorskip("mesonbuild")
# The sanitizer's preload would reach meson's compiler checks.
pytestmark = sanitized


def meson(*args):
    return subprocess.run(
        [sys.executable, "-m", "mesonbuild.mesonmain", *map(str, args)], capture_output=True, text=True, timeout=300
    )


def configure_without_hypre_headers(tmp_path, steady):
    missing = tmp_path / "no-hypre"
    return missing, meson("setup", tmp_path / "build", ROOT, f"-Dhypre_include_dir={missing}", f"-Dsteady={steady}")


def test_the_solver_is_left_out(tmp_path):
    _, setup = configure_without_hypre_headers(tmp_path, "auto")
    assert setup.returncode == 0, setup.stdout + setup.stderr
    targets = [t["name"] for t in json.loads(meson("introspect", tmp_path / "build", "--targets").stdout)]
    assert {"Calvox", "_native"} <= {name.split(".")[0] for name in targets}
    assert not any(name.startswith("_steady") for name in targets)


def test_asking_for_the_solver_fails_naming_the_lookups(tmp_path):
    missing, setup = configure_without_hypre_headers(tmp_path, "enabled")
    assert setup.returncode != 0
    assert f"neither pkg-config, CMake nor {missing} provides" in setup.stdout
