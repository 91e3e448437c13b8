"""Progress of long calls on stderr: a bar on a terminal, a plain line every
few seconds elsewhere (a batch job, nohup, a pipe), nothing when not asked."""

from __future__ import annotations

import math
import sys
import time
from types import TracebackType
from typing import Any

# Often enough to show a batch job is alive, seldom enough for its log to stay
# readable over hours.
LOG_SECONDS = 5.0
# A decay counts as regular once its last rates agree this closely: Krylov
# residuals and early transients jump by more.
_REGULAR_SPREAD = 1.5
_RATES = 3


class Progress:
    """Shows a fraction done and a status under a title and the current phase.

    On a terminal a tqdm bar; otherwise a line at the start, at each change of
    phase, every LOG_SECONDS while updates come, and at the end.
    """

    def __init__(self, title: str, show: bool, phase: str = "") -> None:
        self._title = title
        self._phase = phase
        self._fraction = 0.0
        self._status = ""
        self._start = self._logged = time.monotonic()
        self._bar: Any = None
        self._log = show and not sys.stderr.isatty()
        if self._log:
            self._write_line()
        elif show:
            from tqdm import tqdm

            self._bar = tqdm(
                total=1.0,
                desc=self._description(),
                file=sys.stderr,
                dynamic_ncols=True,
                miniters=0,
                bar_format="{desc}: {percentage:3.0f}%|{bar}| [{elapsed}{postfix}]",
            )

    def __enter__(self) -> Progress:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.close()

    def _description(self) -> str:
        return f"{self._title} ({self._phase})" if self._phase else self._title

    def _write_line(self) -> None:
        seconds = time.monotonic() - self._start
        status = f" {self._status}" if self._status else ""
        print(
            f"{self._description()}: {100 * self._fraction:.0f}%{status} [{seconds:.1f} s]", file=sys.stderr, flush=True
        )
        self._logged = time.monotonic()

    def update(self, fraction: float, status: str, phase: str | None = None) -> None:
        new_phase = phase is not None and phase != self._phase
        if new_phase:
            self._phase = phase or ""
        self._fraction = min(max(fraction, 0.0), 1.0)
        self._status = status
        if self._bar is not None:
            if new_phase:
                self._bar.set_description_str(self._description(), refresh=False)
            self._bar.set_postfix_str(status, refresh=False)
            self._bar.update(self._fraction - self._bar.n)
        elif self._log and (new_phase or time.monotonic() - self._logged >= LOG_SECONDS):
            self._write_line()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        elif self._log:
            self._write_line()
            self._log = False


def duration(seconds: float) -> str:
    """A time left, as coarse as an estimate deserves."""
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


class Decay:
    """A quantity that falls towards a positive target, such as a change per
    step or a residual: how far along it is on a log scale, and how much
    further it has to go at the rate it fell lately, once that rate is
    regular."""

    def __init__(self, target: float) -> None:
        self._log_target = math.log(target)
        self._first: float | None = None
        self._points: list[tuple[float, float]] = []

    def add(self, position: float, value: float) -> None:
        if not (value > 0.0 and math.isfinite(value)):
            return
        log_value = math.log(value)
        if self._first is None:
            self._first = log_value
        self._points = [*self._points[-_RATES:], (position, log_value)]

    def fraction(self) -> float:
        if self._first is None:
            return 0.0
        if self._first <= self._log_target:
            return 1.0
        return (self._first - self._points[-1][1]) / (self._first - self._log_target)

    def remaining(self) -> float | None:
        """Positions still to go at the recent rate, None while it is irregular."""
        rates = [(a[1] - b[1]) / (b[0] - a[0]) for a, b in zip(self._points, self._points[1:]) if b[0] > a[0]]
        if len(rates) < _RATES or min(rates) <= 0.0 or max(rates) > _REGULAR_SPREAD * min(rates):
            return None
        return max(self._points[-1][1] - self._log_target, 0.0) * len(rates) / sum(rates)
