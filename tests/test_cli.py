"""The calvox command line, run as a user runs it: in a process of its own."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

# The console script sits next to the interpreter of the environment it was installed in.
SCRIPT = os.path.join(os.path.dirname(sys.executable), "calvox")


def calvox(*args, cwd, script=False):
    """Run outside the checkout, whose calvoxkit has no compiled part."""
    command = [SCRIPT] if script else [sys.executable, "-m", "calvoxkit"]
    return subprocess.run([*command, *map(str, args)], capture_output=True, text=True, timeout=120, cwd=cwd)


@pytest.fixture
def images(tmp_path):
    pores = np.zeros((6, 5, 4), np.uint8)
    pores[:, 1:3, 1:3] = 1
    laminate = np.repeat((np.arange(32) >= 8)[:, None, None], 2, axis=1).repeat(2, axis=2).astype(np.uint8)
    for name, image in [("pores", pores), ("laminate", laminate)]:
        np.save(tmp_path / f"{name}.npy", image)
    return tmp_path


@pytest.mark.parametrize("script", [True, False], ids=["calvox", "python -m calvoxkit"])
def test_tortuosity_as_json(images, script):
    done = calvox("tortuosity", "pores.npy", "--axis", "0", "--json", cwd=images, script=script)
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout)
    assert figures["tortuosity"] == pytest.approx(1.0) and figures["porosity"] == pytest.approx(4 / 20)
    assert list(figures) == [
        "effective_diffusivity",
        "porosity",
        "percolating_porosity",
        "tortuosity",
        "percolating_tortuosity",
        "flow_in",
        "flow_out",
        "iterations",
        "residual",
    ]


def test_conductivity_with_a_contact_as_a_table_and_a_field_for_paraview(images):
    out = images / "field.vti"
    done = calvox(
        "conductivity",
        "laminate.npy",
        "--k",
        "0=1",
        "--k",
        "1=10",
        "--contact",
        "0,1=0.25",
        "--boundary",
        "faces",
        "--vti",
        out,
        cwd=images,
    )
    assert done.returncode == 0, done.stderr
    k_eff = next(line for line in done.stdout.splitlines() if line.startswith("k_eff"))
    assert float(k_eff.split()[1]) == pytest.approx(32 / (8 + 2.4 + 4), rel=1e-5)
    assert b'Name="field"' in out.read_bytes() and b'Name="image"' in out.read_bytes()


def test_the_periodic_tensor_and_a_per_axis_conductivity(images):
    done = calvox("conductivity", "laminate.npy", "--k", "0=1", "--k", "1=10,10,5", "--periodic", "--json", cwd=images)
    assert done.returncode == 0, done.stderr
    tensor = np.array(json.loads(done.stdout)["tensor"])
    np.testing.assert_allclose(np.diag(tensor), [32 / 10.4, (8 + 24 * 10) / 32, (8 + 24 * 5) / 32], rtol=1e-8)


def test_a_phase_that_does_not_percolate_warns_in_one_line(images):
    done = calvox("tortuosity", "pores.npy", "--axis", "2", "--json", cwd=images)
    assert done.returncode == 0
    assert done.stderr.strip().splitlines() == [
        "calvox: warning: nothing conducts from one end of the image to the other along axis 2"
    ]
    assert json.loads(done.stdout)["tortuosity"] is None


@pytest.mark.parametrize(
    "args, message",
    [
        (["tortuosity", "missing.npy"], "No such file"),
        (["tortuosity", "pores.npy", "--axis", "3"], "image's axes"),
        (["conductivity", "laminate.npy", "--k", "0=1"], "type 1 at"),
        (["conductivity", "laminate.npy", "--k", "0=1", "--k", "1=-1"], "not negative"),
        (["conductivity", "laminate.npy", "--k", "0:1"], "expected TYPE=K"),
        (["conductivity", "laminate.npy", "--k", "0=1", "--k", "1=2", "--axis", "1", "--periodic"], "not allowed"),
        (["tortuosity", "pores.npy", "--boundary", "fixed"], "invalid choice"),
    ],
)
def test_bad_input_gives_one_line_and_a_failing_exit(images, args, message):
    done = calvox(*args, cwd=images)
    assert done.returncode != 0 and done.stdout == ""
    assert message in done.stderr.strip().splitlines()[-1] and "Traceback" not in done.stderr


@pytest.mark.parametrize("command", [[], ["tortuosity"], ["conductivity"]])
def test_help_shows_an_example(command, tmp_path):
    done = calvox(*command, "--help", cwd=tmp_path)
    assert done.returncode == 0
    assert "example" in done.stdout and "calvox " + (command[0] if command else "tortuosity") in done.stdout
