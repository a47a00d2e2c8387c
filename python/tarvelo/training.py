"""What Network.fit reports and uses: the History it returns, the record
callbacks get, early stopping, progress output, and a picture of the
training curve."""

from __future__ import annotations

import math
import os
import sys
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, NamedTuple, Sequence

import numpy as np

from .errors import ArgumentTypeError, InvalidArgumentError

if TYPE_CHECKING:
    from .network import Network

# Below this many seconds of training, an automatic progress bar never shows.
PROGRESS_DELAY = 1.0
# The plain progress line (without tqdm) is rewritten at most this often.
LINE_INTERVAL = 2.0


class EpochRecord(NamedTuple):
    """What one epoch of Network.fit measured; callbacks receive it."""

    epoch: int
    """The epoch's number, counted from 1."""
    error: float
    """The mean error of the epoch's samples, each measured before its step."""
    validation_error: float | None
    """The mean squared error on the validation data after the epoch, or
    None without validation data."""
    seconds: float
    """Time since fit started."""


@dataclass
class History:
    """Per-epoch results of Network.fit."""

    error: list[float] = field(default_factory=list)
    """Each epoch's mean training error, as train_batch reports it."""
    validation_error: list[float] = field(default_factory=list)
    """Each epoch's validation error (empty without validation data)."""
    stopped_early: bool = False
    """True when a callback stopped training before the last epoch."""
    seconds: float = 0.0
    """How long training took."""

    @property
    def epochs(self) -> int:
        """The number of epochs run."""
        return len(self.error)


class EarlyStopping:
    """A fit callback that stops training once the watched error has not
    improved by more than `min_delta` for `patience` epochs in a row.

    watch: "validation", "error" (training), or "auto": validation when fit
    has validation data. After fit, `best_epoch` and `best` tell where the
    watched error was lowest; the network keeps its last weights."""

    def __init__(self, patience: int = 10, min_delta: float = 0.0, watch: str = "auto") -> None:
        if isinstance(patience, bool) or not isinstance(patience, int):
            raise ArgumentTypeError(f"patience must be an integer, not {patience!r}")
        if patience < 1:
            raise InvalidArgumentError(f"patience must be at least 1, got {patience}")
        if watch not in ("auto", "validation", "error"):
            raise InvalidArgumentError(f"watch must be 'auto', 'validation' or 'error', not {watch!r}")
        self.patience = patience
        self.min_delta = float(min_delta)
        self.watch = watch
        self.best = math.inf
        self.best_epoch = 0
        self._waiting = 0

    def __call__(self, network: "Network", record: EpochRecord) -> bool:
        if record.epoch == 1:  # a new fit
            self.best, self.best_epoch, self._waiting = math.inf, 0, 0
        if self.watch == "validation" and record.validation_error is None:
            raise InvalidArgumentError("EarlyStopping(watch='validation') needs fit(validation=...)")
        use_validation = self.watch != "error" and record.validation_error is not None
        value = record.validation_error if use_validation else record.error
        if value < self.best - self.min_delta:
            self.best, self.best_epoch, self._waiting = value, record.epoch, 0
            return False
        self._waiting += 1
        return self._waiting >= self.patience


class _NoProgress:
    def update(self, record: EpochRecord) -> None:
        pass

    def close(self) -> None:
        pass


class _TqdmProgress:
    def __init__(self, total: int, delay: float) -> None:
        from tqdm import tqdm

        self._bar = tqdm(total=total, unit="epoch", desc="fit", file=sys.stderr,
                         delay=delay, dynamic_ncols=True)

    def update(self, record: EpochRecord) -> None:
        self._bar.set_postfix_str(_summary(record), refresh=False)
        self._bar.update(1)

    def close(self) -> None:
        self._bar.close()


class _LineProgress:
    """Without tqdm: a line on stderr every few seconds, and a last one."""

    def __init__(self, total: int, delay: float) -> None:
        self._total = total
        self._next = time.perf_counter() + delay
        self._shown = False

    def update(self, record: EpochRecord) -> None:
        now = time.perf_counter()
        if now >= self._next or (self._shown and record.epoch == self._total):
            print(f"fit: epoch {record.epoch}/{self._total}  {_summary(record)}  "
                  f"{record.seconds:.1f} s", file=sys.stderr, flush=True)
            self._next = now + LINE_INTERVAL
            self._shown = True

    def close(self) -> None:
        pass


def _summary(record: EpochRecord) -> str:
    text = f"error {record.error:.3e}"
    if record.validation_error is not None:
        text += f"  validation {record.validation_error:.3e}"
    return text


def progress_reporter(progress: bool | None, total: int):
    """What fit's `progress` argument asks for: a tqdm bar, a plain line, or
    nothing."""
    if progress is None:
        enabled, delay = bool(getattr(sys.stderr, "isatty", lambda: False)()), PROGRESS_DELAY
    else:
        enabled, delay = bool(progress), 0.0
    if not enabled:
        return _NoProgress()
    try:
        return _TqdmProgress(total, delay)
    except ImportError:
        return _LineProgress(total, delay)


def mean_squared_error(outputs: np.ndarray, targets: np.ndarray) -> float:
    """The mean over rows of each row's mean squared error, summed exactly."""
    if targets.shape[1] == 0:
        return math.nan
    per_row = np.mean((outputs - targets) ** 2, axis=1)
    return math.fsum(per_row.tolist()) / len(per_row)


def plot_history(
    history: History | Sequence[float],
    path: str | os.PathLike,
    *,
    title: str = "Training error",
) -> str:
    """Writes a PNG of the training curve (and the validation curve, when
    there is one) to `path` and returns the path. The error axis is
    logarithmic when every value is positive. Needs matplotlib (Debian:
    python3-matplotlib); raises ImportError without it."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise ImportError("plot_history needs matplotlib (Debian: python3-matplotlib)") from error
    if isinstance(history, History):
        curves = {"training": history.error, "validation": history.validation_error}
    else:
        curves = {"training": [float(value) for value in history]}
    curves = {label: values for label, values in curves.items() if len(values)}
    if not curves:
        raise InvalidArgumentError("history: there is no epoch to plot")

    figure = Figure(figsize=(6.4, 4.0), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    for label, values in curves.items():
        axes.plot(range(1, len(values) + 1), values, label=label, linewidth=1.5)
    values = np.concatenate([np.asarray(v, dtype=float) for v in curves.values()])
    finite = values[np.isfinite(values)]
    if finite.size and np.all(finite > 0):
        axes.set_yscale("log")
    axes.set_xlabel("epoch")
    axes.set_ylabel("mean squared error")
    axes.set_title(title)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(os.fspath(path), format="png")
    return os.fspath(path)
