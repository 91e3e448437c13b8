"""Writing a grid's fields as a VTK image file (.vti) beside numpy.save.

For each candidate writer: the best of a few runs writing the type and update
(int16) and value (float64) arrays of an n^3 grid, next to numpy.save of the
same three arrays, and the size each leaves on disk. Candidates that are not
installed are listed as missing. meshio writes VTK XML only as unstructured
grids (.vtu), not as image data, so it is not a candidate.

    python benchmarks/bench_vtk.py [n] [runs]
"""

import os
import shutil
import sys
import tempfile
import time

import numpy as np


def grid_fields(n):
    rng = np.random.default_rng(1)
    return {
        "type": rng.integers(0, 4, size=(n, n, n), dtype=np.int16),
        "update": rng.integers(0, 2, size=(n, n, n), dtype=np.int16),
        "val": rng.random((n, n, n)),
    }


def numpy_save(folder, fields):
    for name, array in fields.items():
        np.save(os.path.join(folder, name + ".npy"), array)


def calvoxkit_vti(folder, fields):
    from calvoxkit.vtk import write_vti

    write_vti(os.path.join(folder, "grid.vti"), fields, spacing=(1.0, 1.0, 1.0))


def vtk_writer(folder, fields):
    from vtkmodules.util.numpy_support import numpy_to_vtk
    from vtkmodules.vtkCommonDataModel import vtkImageData
    from vtkmodules.vtkIOXML import vtkXMLImageDataWriter

    nz, ny, nx = next(iter(fields.values())).shape
    image = vtkImageData()
    image.SetExtent(0, nx, 0, ny, 0, nz)
    for name, array in fields.items():
        cells = numpy_to_vtk(array.reshape(-1), deep=False)
        cells.SetName(name)
        image.GetCellData().AddArray(cells)
    writer = vtkXMLImageDataWriter()
    writer.SetFileName(os.path.join(folder, "grid.vti"))
    writer.SetInputData(image)
    writer.SetDataModeToAppended()
    writer.EncodeAppendedDataOff()
    writer.SetCompressorTypeToNone()
    writer.SetHeaderTypeToUInt64()
    writer.SetBlockSize(2**20)  # its 32 KiB default is slower still
    writer.Write()


def pyevtk(folder, fields):
    from pyevtk.hl import imageToVTK

    # pyevtk takes (x, y, z) arrays; the transposes are views in Fortran order.
    imageToVTK(os.path.join(folder, "grid"), cellData={name: array.T for name, array in fields.items()})


def uvw(folder, fields):
    import uvw as writer

    n = next(iter(fields.values())).shape
    with writer.ImageData(os.path.join(folder, "grid.vti"), [(0, s) for s in n[::-1]], [s + 1 for s in n[::-1]]) as f:
        for name, array in fields.items():
            f.addCellData(writer.DataArray(array.T, range(3), name), vtk_format="append")


def vtk_range_pass(folder, fields):
    # Not a writer: the pass over the data that VTK's XML writer makes to put
    # each array's range in the file's header, which numpy.save does not.
    from vtkmodules.util.numpy_support import numpy_to_vtk

    for array in fields.values():
        numpy_to_vtk(array.reshape(-1), deep=False).GetRange(-1)


CANDIDATES = {
    "calvoxkit": calvoxkit_vti,
    "vtk wheel's XML writer": vtk_writer,
    "pyevtk": pyevtk,
    "uvw": uvw,
    "  of vtk: range pass": vtk_range_pass,
}


def best_time(write, fields, runs):
    best = float("inf")
    size = 0
    for _ in range(runs):
        folder = tempfile.mkdtemp(prefix="bench_vtk_")
        try:
            start = time.perf_counter()
            write(folder, fields)
            best = min(best, time.perf_counter() - start)
            size = sum(entry.stat().st_size for entry in os.scandir(folder))
        finally:
            shutil.rmtree(folder)
    return best, size


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    fields = grid_fields(n)
    megabytes = sum(array.nbytes for array in fields.values()) / 1e6
    print(f"{n}^3 grid, {megabytes:.0f} MB of arrays, best of {runs}")
    reference, reference_size = best_time(numpy_save, fields, runs)
    print(f"{'writer':24} {'seconds':>8} {'MB/s':>7} {'x numpy.save':>13} {'file MB':>8}")
    print(f"{'numpy.save':24} {reference:8.3f} {megabytes / reference:7.0f} {1.0:13.2f} {reference_size / 1e6:8.1f}")
    for name, write in CANDIDATES.items():
        try:
            seconds, size = best_time(write, fields, runs)
        except ImportError as error:
            print(f"{name:24} missing ({error})")
            continue
        print(f"{name:24} {seconds:8.3f} {megabytes / seconds:7.0f} {seconds / reference:13.2f} {size / 1e6:8.1f}")


if __name__ == "__main__":
    main()
