"""Opening files as Calvox's own reader and writer open grid files.

Reading takes regular files and devices only, refusing a FIFO or socket before
anyone is needed at its other end. Writing goes to a temporary file beside the
target that replaces it once complete, so that a failure leaves an earlier
file as it was.
"""

from __future__ import annotations

import contextlib
import errno
import itertools
import os
import stat
from typing import BinaryIO

_counter = itertools.count()


def _is_data_file(mode: int) -> bool:
    return stat.S_ISREG(mode) or stat.S_ISCHR(mode) or stat.S_ISBLK(mode)


def _not_a_data_file(path: str | os.PathLike[str], mode: int) -> OSError:
    # A directory as open() refuses one; a FIFO or socket as open() refuses
    # a writer that will not wait for the other end.
    if stat.S_ISDIR(mode):
        return IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fspath(path))
    return OSError(errno.ENXIO, "neither a regular file nor a device", os.fspath(path))


def _open_fd(path: str | os.PathLike[str], flags: int) -> int:
    """os.open() for a regular file or a device, without waiting for a FIFO."""
    fd = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
    try:
        mode = os.fstat(fd).st_mode
        if not _is_data_file(mode):
            raise _not_a_data_file(path, mode)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_data_file(path: str | os.PathLike[str]) -> BinaryIO:
    """The regular file or device `path` opened for reading."""
    return open(path, "rb", opener=lambda name, flags: _open_fd(name, os.O_RDONLY))


class Replacement:
    """The file `path` names, written anew.

    The text goes to a temporary file beside the file that `path`'s symbolic
    links lead to (so that the links stay), which takes that file's place on
    commit(); until then, and whenever the writing fails, the old file stays
    exactly as it was. Where the directory may not be written, a file that may
    be is rewritten in place, as open() would; a device is written as it is.
    Use it as a context manager: leaving the block uncommitted discards the
    text.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self._target = os.path.realpath(path)
        self._temporary: str | None = None
        try:
            existing: os.stat_result | None = os.stat(self._target)
        except FileNotFoundError:
            existing = None
        if existing is not None and not _is_data_file(existing.st_mode):
            raise _not_a_data_file(path, existing.st_mode)
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            fd = _open_fd(self._target, os.O_WRONLY)
        elif existing is not None and not os.access(self._target, os.W_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.fspath(path))
        else:
            fd = self._create_temporary(existing)
        self.file: BinaryIO = os.fdopen(fd, "wb")

    def _create_temporary(self, existing: os.stat_result | None) -> int:
        folder, name = os.path.split(self._target)
        while True:
            # Cut short so that the whole stays within the file system's limit.
            temporary = os.path.join(folder, f".{name[:200]}.{os.getpid()}.{next(_counter)}.tmp")
            try:
                fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                continue
            except PermissionError:
                if existing is None:
                    raise
                return _open_fd(self._target, os.O_WRONLY | os.O_TRUNC)
            break
        self._temporary = temporary
        if existing is not None:
            # Replacing keeps the permissions that truncating would have kept.
            os.fchmod(fd, stat.S_IMODE(existing.st_mode))
        return fd

    def close(self) -> None:
        """Puts the complete text on disk: a failure to store it shows here."""
        self.file.flush()
        if self._temporary is not None:
            os.fsync(self.file.fileno())
        self.file.close()

    def commit(self) -> None:
        """Puts the complete text in place of the target."""
        if not self.file.closed:
            self.close()
        if self._temporary is not None:
            os.replace(self._temporary, self._target)
            self._temporary = None

    def discard(self) -> None:
        # Closing may fail again as the writing did; the text goes all the same.
        with contextlib.suppress(OSError):
            self.file.close()
        if self._temporary is not None:
            os.remove(self._temporary)
            self._temporary = None

    def __enter__(self) -> Replacement:
        return self

    def __exit__(self, *exc: object) -> None:
        self.discard()
