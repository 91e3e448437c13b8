"""Making every process of a communicator end a step alike: with the same
result, or with the same error raised everywhere, so none is left waiting."""

from __future__ import annotations

import contextlib
import hashlib
import pickle
import signal
import threading
from typing import Any, Callable, Iterator, TypeVar

_R = TypeVar("_R")
_A = TypeVar("_A")


def _portable(error: BaseException) -> bytes:
    """The error as bytes another process can raise: itself where it survives
    pickling, else a RuntimeError that names it."""
    try:
        data = pickle.dumps(error)
        pickle.loads(data)
        return data
    except Exception:
        return pickle.dumps(RuntimeError(f"{type(error).__name__}: {error}"))


def _settle(comm: Any, work: Callable[[], _R], publish: Callable[[_R], Any]) -> tuple[_R, list[Any]]:
    """work() on this process, then one allgather of how it ended: its result
    and every process's publish(result); or, where work raised (Ctrl-C too) on
    any process, the lowest such process's exception on every process, so that
    none is left waiting for one that has gone."""
    error = None
    try:
        result = work()
        message = (False, pickle.dumps(publish(result)))
    except (Exception, KeyboardInterrupt) as exc:
        error = exc
        message = (True, _portable(exc))
    messages = comm.allgather(message)
    failed = next((rank for rank, (raised, _) in enumerate(messages) if raised), None)
    if failed == comm.Get_rank() and error is not None:
        raise error
    if failed is not None:
        remote = pickle.loads(messages[failed][1])
        remote.add_note(f"(raised on process {failed})")
        raise remote from error
    return result, [pickle.loads(data) for _, data in messages]


def on_every_process(comm: Any, work: Callable[[], _R]) -> _R:
    """work() on every process; its result, or the exception of the first
    process where it failed, raised on every process."""
    return _settle(comm, work, lambda _: None)[0]


def gathered(comm: Any, work: Callable[[], _R]) -> list[_R]:
    """work() on every process; every process's result in rank order, or the
    exception of the first process where it failed, raised on every process."""
    return _settle(comm, work, lambda result: result)[1]


def agreed(comm: Any, name: str, check: Callable[[], _A]) -> _A:
    """check() on every process: this process's arguments of `name` as the call
    uses them, or the exception that refuses them. Returned where every
    process passed the same; raised on every process where one refused them;
    ValueError on every process where they differ."""
    arguments, digests = _settle(comm, check, lambda args: hashlib.sha256(repr((name, args)).encode()).digest()[:8])
    if len(set(digests)) != 1:
        raise ValueError(f"the processes disagree on the arguments of {name}")
    return arguments


def on_root(comm: Any, root: int, compute: Callable[[], _R]) -> _R:
    """compute() on root; its result, or its exception, on every process."""
    return gathered(comm, lambda: compute() if comm.Get_rank() == root else None)[root]  # type: ignore[return-value]


@contextlib.contextmanager
def interrupts_noted() -> Iterator[Callable[[], bool]]:
    """Ctrl-C noted rather than raised inside the block; the block asks the
    returned function whether one came. Where Ctrl-C has a handler of the
    program's own, or this is not the main thread, nothing changes. A Ctrl-C
    noted but not asked for by the end is delivered as it came."""
    noted: list[int] = []
    if (
        threading.current_thread() is not threading.main_thread()
        or signal.getsignal(signal.SIGINT) is not signal.default_int_handler
    ):
        yield lambda: False
        return
    signal.signal(signal.SIGINT, lambda signum, frame: noted.append(signum))

    def interrupted() -> bool:
        came = bool(noted)
        noted.clear()
        return came

    try:
        yield interrupted
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if noted:
        signal.raise_signal(signal.SIGINT)
