"""Writes the seed corpus of the reader fuzzer: small valid files of every
version, plain and gzip-compressed. Run: python fuzz/make_corpus.py DIR"""

import gzip
import pathlib
import sys


def version2(local):
    element = "type,update,val,cxl,cxu,cyl,cyu,czl,czu" if local else "type,update,val"
    extra = " 1.000000000000000e+00 2.500000000000000e-01 -3.000000000000000e+00" if local else ""
    lines = [
        "size 2 1 1",
        "ntype 2",
        f"local_coef {int(local)}",
        "element 1.000000000000000e+00 5.000000000000000e-01 2.0e0",
        element,
    ]
    lines += [f"1 1 7.500000000000000e-01{extra}", f"0 0 -0.000000000000000e+00{extra}"]
    lines += ["inter_x,inter_y,inter_z,coef_x,coef_y,coef_z"]
    lines += [f"{p % 2} 1 0 {p}.5e-3 inf nan" for p in range(4)]
    lines += ["rhoc", "1.000000000000000e+00", "4.940656458412465e-324"]
    lines += ["bound 1 0 1 0 1 0", "step 12"]
    return "\n".join(lines) + "\n"


def version1():
    lines = ["size 1 2 1", "ntype 1", "element 1 1 1", "h", "0 1 1.5", "0 0 -2", "h", "1 1 1 1 2 3", "h", "2.5"]
    lines += ["bound 0 0 0 0 0 0", "step 0"]
    return "\n".join(lines) + "\n"


def version0():
    lines = ["size 1 1 2", "ntype 2", "element 1 1 1", "h", "1 1 3", "0 1 1e3", "h", "0 1.0", "1 2.0", "0 3", "1 -4"]
    lines += ["bound 1 1 1 1 1 1", "step -5"]
    return "\n".join(lines) + "\n"


def main(folder):
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    texts = {"v2": version2(False), "v2-local": version2(True), "v1": version1(), "v0": version0()}
    for name, text in texts.items():
        (out / f"{name}.txt").write_text(text)
        (out / f"{name}.gz").write_bytes(gzip.compress(text.encode(), mtime=0))


if __name__ == "__main__":
    main(sys.argv[1])
