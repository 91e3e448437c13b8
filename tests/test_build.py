"""meson.build: where HYPRE is missing, Calvox still configures, with the solver for grids of one process."""

import json
import os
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


def configure_without_hypre_headers(tmp_path, hypre):
    missing = tmp_path / "no-hypre"
    return missing, meson("setup", tmp_path / "build", ROOT, f"-Dhypre_include_dir={missing}", f"-Dhypre={hypre}")


def test_the_solver_is_built_without_hypre(tmp_path):
    _, setup = configure_without_hypre_headers(tmp_path, "auto")
    assert setup.returncode == 0, setup.stdout + setup.stderr
    targets = json.loads(meson("introspect", tmp_path / "build", "--targets").stdout)
    assert {"Calvox", "_native", "_steady"} <= {t["name"].split(".")[0] for t in targets}
    steady = next(t for t in targets if t["name"].startswith("_steady"))
    sources = {os.path.basename(s) for group in steady["target_sources"] for s in group.get("sources", [])}
    assert {"multilevel.cpp", "without_hypre.cpp", "alone.cpp"} <= sources
    assert not sources & {"linear.cpp", "collective.cpp"}


def test_asking_for_the_solver_fails_naming_the_lookups(tmp_path):
    missing, setup = configure_without_hypre_headers(tmp_path, "enabled")
    assert setup.returncode != 0
    assert f"neither pkg-config, CMake nor {missing} provides" in setup.stdout
