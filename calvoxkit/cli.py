"""The ``calvox`` command: tortuosity and conductivity of a voxel image."""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import sys
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np

from calvoxkit.images import load_image
from calvoxkit.steady import Boundary, SteadyStateNotConverged
from calvoxkit.transport import ImageSolve, PercolationWarning, conductivity, tortuosity
from calvoxkit.vtk import write_vti

_EXAMPLES = """examples:
  calvox tortuosity pores.tif --axis 0
  calvox conductivity composite.npy --k 0=1 --k 1=100 --contact 0,1=5 --periodic --json"""

_TORTUOSITY_EXAMPLE = """example:
  calvox tortuosity pores.tif --phase 1 --axis 2 --boundary faces --vti field.vti"""

_CONDUCTIVITY_EXAMPLE = """example:
  calvox conductivity composite.npy --k 0=1 --k 1=100 --contact 0,1=5 --axis 0
  (--k 1=1,1,5 gives one value per image axis, in the image's axis order)"""


def _conductivity_item(text: str) -> tuple[int, list[float]]:
    try:
        key, value = text.split("=")
        return int(key), [float(v) for v in value.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected TYPE=K or TYPE=K,K,K, got {text!r}") from None


def _contact_item(text: str) -> tuple[tuple[int, int], float]:
    try:
        pair, value = text.split("=")
        i, j = pair.split(",")
        return (int(i), int(j)), float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected TYPE,TYPE=H, got {text!r}") from None


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="calvox",
        description="Tortuosity and effective conductivity of voxel images (TIFF stacks or .npy).",
        epilog=_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    shared = argparse.ArgumentParser(add_help=False)
    shared.add_argument("image", metavar="IMAGE", help="a TIFF stack or .npy file, indexed (z, y, x)")
    shared.add_argument("--json", action="store_true", help="print the figures as JSON (inf as null)")
    shared.add_argument("--vti", metavar="OUT", help="save the image and the solved field for ParaView")
    shared.add_argument("--tol", type=float, default=1e-10, help="relative residual to reach (default 1e-10)")

    tort = commands.add_parser(
        "tortuosity",
        parents=[shared],
        help="tortuosity of one phase",
        epilog=_TORTUOSITY_EXAMPLE,
        description="Tortuosity and effective diffusivity of the voxels equal to PHASE.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    tort.add_argument("--phase", type=int, default=1, help="the conducting voxels' value (default 1)")
    tort.add_argument("--axis", type=int, default=0, help="the image's axis, 0 = z of a stack (default 0)")
    tort.add_argument(
        "--boundary",
        choices=("centres", "faces", "periodic"),
        default="centres",
        help="what is held: the end layers' centres, the outer faces, or a periodic cell",
    )

    cond = commands.add_parser(
        "conductivity",
        parents=[shared],
        help="effective conductivity of a multi-phase image",
        epilog=_CONDUCTIVITY_EXAMPLE,
        description="Effective conductivity of an image whose values are materials.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    cond.add_argument(
        "--k",
        type=_conductivity_item,
        action="append",
        required=True,
        metavar="TYPE=K",
        help="the conductivity of a material; once per material in the image",
    )
    cond.add_argument(
        "--contact",
        type=_contact_item,
        action="append",
        default=[],
        metavar="I,J=H",
        help="a contact conductance between two materials",
    )
    along = cond.add_mutually_exclusive_group()
    along.add_argument("--axis", type=int, default=0, help="the image's axis, 0 = z of a stack (default 0)")
    along.add_argument("--periodic", action="store_true", help="the image as a periodic cell: the full tensor")
    cond.add_argument(
        "--boundary",
        choices=("centres", "faces"),
        default="centres",
        help="what is held along the axis: the end layers' centres or the outer faces",
    )
    return parser


def _run(args: argparse.Namespace, image: np.ndarray) -> ImageSolve:
    options: dict[str, Any] = {"progress": sys.stderr.isatty(), "keep_field": args.vti is not None, "tol": args.tol}
    if args.command == "tortuosity":
        return tortuosity(image, phase=args.phase, axis=args.axis, boundary=args.boundary, **options)
    ks = {t: k[0] if len(k) == 1 else k for t, k in args.k}
    boundary: Boundary = "periodic" if args.periodic else args.boundary
    return conductivity(image, ks, axis=args.axis, boundary=boundary, contact=dict(args.contact), **options)


def _plain(value: Any) -> Any:
    if isinstance(value, np.ndarray):
        return _plain(value.tolist())
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _figures(result: ImageSolve) -> dict[str, Any]:
    return {f.name: _plain(getattr(result, f.name)) for f in dataclasses.fields(result) if f.name != "field"}


def _table(figures: dict[str, Any]) -> str:
    lines = []
    for name, value in figures.items():
        if isinstance(value, list):
            rows = ["  ".join(f"{v:12.6g}" for v in row) for row in value]
            lines.append(f"{name:24}" + f"\n{'':24}".join(rows))
        elif value is not None or name != "tensor":
            lines.append(f"{name:24}{'inf' if value is None else format(value, '.6g')}")
    return "\n".join(lines)


def _save(path: str, image: np.ndarray, result: ImageSolve) -> None:
    if result.field is None:
        raise ValueError("no field to save: nothing was solved")
    stack = (1,) * (3 - image.ndim) + image.shape
    write_vti(path, {"image": image.reshape(stack), "field": result.field.reshape(stack)})


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", PercolationWarning)
            image = load_image(args.image)
            result = _run(args, image)
        for warning in caught:
            print(f"calvox: warning: {warning.message}", file=sys.stderr)
        if args.vti is not None:
            _save(args.vti, image, result)
    except (ValueError, TypeError, OSError, ImportError, SteadyStateNotConverged) as error:
        print(f"calvox: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("calvox: interrupted", file=sys.stderr)
        return 130
    figures = _figures(result)
    print(json.dumps(figures) if args.json else _table(figures))
    return 0
