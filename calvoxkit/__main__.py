"""``python -m calvoxkit``: the ``calvox`` command."""

from calvoxkit.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
