"""Sphinx configuration of the Calvox documentation site."""

import importlib.metadata
import os
import re
import sys

from docutils import nodes
from sphinx.util import logging

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))
logger = logging.getLogger(__name__)

project = "Calvox"
author = "the Calvox developers"
copyright = "the Calvox developers"
release = importlib.metadata.version("Calvox")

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
    for name in (
        "npt.ArrayLike",
        "ArrayLike",
        "materials.ConductivityMap",
        "materials.ContactMap",
        "ConductivityMap",
        "ContactMap",
        "GridAxis",
        "Image",
        "Boundary",
    )
}

# Every page's code runs in a scratch folder of its own, so that the files
# it writes go nowhere near the checkout and are gone afterwards.
doctest_global_setup = """
import os as _os
import tempfile as _tempfile
_home = _os.getcwd()
_scratch = _tempfile.TemporaryDirectory(prefix="calvox-docs-")
_os.chdir(_scratch.name)
"""
doctest_global_cleanup = """
_os.chdir(_home)
_scratch.cleanup()
"""


def _alias_names(app, what, name, obj, options, signature, return_annotation):
    # Sphinx 9 spells an alias inside a union as TypeAliasForwardRef('name').
    def named(text):
        return None if text is None else re.sub(r"TypeAliasForwardRef\('([^']*)'\)", r"\1", text)

    return named(signature), named(return_annotation)


def _unrun_python(app, doctree):
    # A page's Python runs under the doctest builder, so that a page that no
    # longer tells the truth fails: a plain Python block would be shown
    # unchecked. Included files (the examples) are run by the test suite.
    for block in doctree.findall(nodes.literal_block):
        if block.get("language") in ("python", "pycon") and "testnodetype" not in block and "source" not in block:
            logger.warning("a Python block that is never run: make it a testcode block", location=block)


def setup(app):
    app.connect("autodoc-process-signature", _alias_names)
    app.connect("doctree-read", _unrun_python)
