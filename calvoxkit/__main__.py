"""``python -m calvoxkit``: the ``calvox`` command."""
from calvoxkit.cli import main

raise SystemExit(main())
