"""Sphinx configuration of the Calvox documentation site."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

project = "Calvox"
author = "the Calvox developers"
copyright = "the Calvox developers"
release = "0.1.0"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx.ext.mathjax",
    "stub_signatures",
]
myst_enable_extensions = ["dollarmath"]
myst_heading_anchors = 2
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build"]

html_theme = "furo"
html_title = "Calvox"

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True}
# Aliases shown by name rather than spelled out, as the annotations write them.
autodoc_type_aliases = {
    name: name
    for name in ("npt.ArrayLike", "ArrayLike", "materials.ConductivityMap", "materials.ContactMap",
                 "ConductivityMap", "ContactMap", "GridAxis", "Image", "Boundary")
}

# Every page's code runs in a scratch folder of its own, so that the files
# it writes go nowhere near the checkout.
doctest_global_setup = """
import os as _os
import tempfile as _tempfile
_os.chdir(_tempfile.mkdtemp(prefix="calvox-docs-"))
"""


def _alias_names(app, what, name, obj, options, signature, return_annotation):
    # Sphinx 9 spells an alias inside a union as TypeAliasForwardRef('name').
    def named(text):
        return None if text is None else re.sub(r"TypeAliasForwardRef\('([^']*)'\)", r"\1", text)

    return named(signature), named(return_annotation)


def setup(app):
    app.connect("autodoc-process-signature", _alias_names)
