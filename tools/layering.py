"""Checks the include arrows between the folders of src/.

A folder may include its own headers and those of folders in lower layers,
never a higher layer's or a sibling's in its own layer. Only the folders that
face Python may include Python.h. One header alone may include mpi.h, and only
source files include that header, so that one-process code never sees MPI.
Prints each broken rule and exits 1.

    python tools/layering.py [src folder]
"""

import pathlib
import re
import sys

# Lowest first.
LAYERS = [
    {"platform"},  # the machine's limits
    {"grid"},  # the grid record and its statuses
    {"edit", "io", "solver"},  # what is done to a grid
    {"steady"},  # the steady state, on the solver's face flows
    {"pyshared"},  # what both extensions share on the Python side
    {"kit", "module"},  # calvoxkit's extensions and Calvox's
]
PYTHON_FACING = {"pyshared", "kit", "module"}
MPI_HEADER = "steady/communicator.hpp"

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def layer_of(folder):
    for rank, folders in enumerate(LAYERS):
        if folder in folders:
            return rank
    return None


def violations(src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".cpp", ".hpp"}:
            continue
        folder = path.relative_to(src).parts[0]
        where = path.relative_to(src.parent)
        header = path.suffix == ".hpp"
        rank = layer_of(folder)
        if rank is None:
            found.append(f"{where}: folder {folder} has no layer in tools/layering.py")
            continue
        for quote, name in INCLUDE.findall(path.read_text(errors="replace")):
            if name == "Python.h":
                if folder not in PYTHON_FACING:
                    found.append(f"{where}: includes Python.h, which only {', '.join(sorted(PYTHON_FACING))} may")
                continue
            if header and name == "mpi.h" and path.relative_to(src).as_posix() != MPI_HEADER:
                found.append(f"{where}: includes mpi.h, which among headers only {MPI_HEADER} may")
            if header and name == MPI_HEADER:
                found.append(f"{where}: includes {MPI_HEADER}, which only source files may")
            target = name.split("/")[0]
            if quote != '"' or "/" not in name or target == folder:
                continue
            target_rank = layer_of(target)
            if target_rank is None or target_rank >= rank:
                found.append(f"{where}: includes {name}, which is not below {folder}")
    return found


def main():
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    found = violations(src)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
