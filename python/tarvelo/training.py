"""What Network.fit reports and uses: the History it returns, the record
callbacks get, early stopping, progress output, and a picture of the
training curve."""

from __future__ import annotations

import math
import os
import sys
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple, Sequence, TypeVar, Union, overload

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
    has validation data (validation= or validation_fraction=).
    restore_best: when training ends, whether stopped or after its last
    epoch, put back the weights the network had at the end of the best
    epoch. Nothing is restored when fit raises.

    After fit, `best_epoch` and `best` tell where the watched error was
    lowest; the network keeps its last weights unless restore_best."""

    def __init__(
        self, patience: int = 10, min_delta: float = 0.0, watch: str = "auto",
        restore_best: bool = False,
    ) -> None:
        if isinstance(patience, bool) or not isinstance(patience, int):
            raise ArgumentTypeError(f"patience must be an integer, not {patience!r}")
        if patience < 1:
            raise InvalidArgumentError(f"patience must be at least 1, got {patience}")
        if watch not in ("auto", "validation", "error"):
            raise InvalidArgumentError(f"watch must be 'auto', 'validation' or 'error', not {watch!r}")
        self.patience = patience
        self.min_delta = float(min_delta)
        self.watch = watch
        self.restore_best = bool(restore_best)
        self.best = math.inf
        self.best_epoch = 0
        self._waiting = 0
        self._best_weights: list[tuple[np.ndarray, np.ndarray]] | None = None

    def __call__(self, network: "Network", record: EpochRecord) -> bool:
        if record.epoch == 1:  # a new fit
            self.best, self.best_epoch, self._waiting = math.inf, 0, 0
            self._best_weights = None
        if self.watch == "validation" and record.validation_error is None:
            raise InvalidArgumentError(
                "EarlyStopping(watch='validation') needs fit(validation=...) or "
                "fit(validation_fraction=...)"
            )
        value = record.error
        if self.watch != "error" and record.validation_error is not None:
            value = record.validation_error
        if value < self.best - self.min_delta:
            self.best, self.best_epoch, self._waiting = value, record.epoch, 0
            if self.restore_best:
                self._best_weights = [network.get_weights(i) for i in range(len(network.layers))]
            return False
        self._waiting += 1
        return self._waiting >= self.patience

    def on_fit_end(self, network: "Network", history: History) -> None:
        """Called by fit once training ends: restores the best epoch's
        weights when restore_best is set and a later epoch changed them."""
        best_weights, self._best_weights = self._best_weights, None
        if best_weights is None or self.best_epoch == history.epochs:
            return
        for index, (weights, biases) in enumerate(best_weights):
            # Bit for bit, whatever the network's check_finite.
            network._write_weights(index, weights, biases, check=False)


class _NoProgress:
    def update(self, record: EpochRecord) -> None:
        pass

    def close(self) -> None:
        pass


class _TqdmProgress:
    def __init__(self, total: int, delay: float) -> None:
        # tqdm.auto: a widget in a Jupyter notebook, text anywhere else.
        from tqdm.auto import tqdm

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


def _in_ipython() -> bool:
    """True in an IPython shell or a Jupyter kernel. A notebook's stderr is
    no terminal, yet a bar there is seen."""
    ipython = sys.modules.get("IPython")  # imported already when running in it
    try:
        return ipython is not None and ipython.get_ipython() is not None
    except Exception:
        return False


def _is_terminal(stream: object) -> bool:
    try:
        return bool(stream.isatty())  # type: ignore[attr-defined]
    except Exception:
        return False


def progress_reporter(progress: bool | None, total: int) -> _NoProgress | _TqdmProgress | _LineProgress:
    """What fit's `progress` argument asks for: a tqdm bar, a plain line, or
    nothing. None shows one, after PROGRESS_DELAY seconds, where someone
    watches: stderr is a terminal, or the code runs in IPython or Jupyter
    (whose stderr is no terminal). Logs and pipes stay clean."""
    if progress is None:
        enabled, delay = _is_terminal(sys.stderr) or _in_ipython(), PROGRESS_DELAY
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


_PathT = TypeVar("_PathT", bound=Union[str, "os.PathLike[str]"])


@overload
def plot_history(
    history: History | Sequence[float], path: None = None, *, ax: Any = None,
    title: str = "Training error",
) -> Any: ...


@overload
def plot_history(
    history: History | Sequence[float], path: _PathT, *, ax: Any = None,
    title: str = "Training error",
) -> _PathT: ...


def plot_history(
    history: History | Sequence[float],
    path: Union[str, "os.PathLike[str]", None] = None,
    *,
    ax: Any = None,
    title: str = "Training error",
) -> Any:
    """Draws the training curve (and the validation curve, when there is
    one), on a logarithmic error axis when every value is positive.

    path: write the picture there, in the format its suffix names (.png,
        .svg, .pdf, .eps, ... any that matplotlib writes, in any case; PNG
        without a suffix), at exactly that path, and return `path` as
        given (a Path stays a Path).
    ax: draw into this matplotlib Axes instead of a new figure of its own
        (whose size and layout are then left alone).
    Without a path, returns the matplotlib Figure (a notebook shows it).

    Needs matplotlib (Debian: python3-matplotlib); raises ImportError
    without it."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg  # type: ignore[import]
        from matplotlib.figure import Figure  # type: ignore[import]
    except ImportError as error:
        raise ImportError("plot_history needs matplotlib (Debian: python3-matplotlib)") from error
    if isinstance(history, History):
        curves = {"training": history.error, "validation": history.validation_error}
    else:
        curves = {"training": [float(value) for value in history]}
    curves = {label: values for label, values in curves.items() if len(values)}
    if not curves:
        raise InvalidArgumentError("history: there is no epoch to plot")
    image_format = None if path is None else _image_format(path)

    if ax is None:
        figure = Figure(figsize=(6.4, 4.0), dpi=100)
        # The Agg canvas draws without pyplot, so no window opens and no
        # figure is left in pyplot's list.
        FigureCanvasAgg(figure)
        axes = figure.add_subplot()
    else:
        axes, figure = ax, ax.figure
    for label, values in curves.items():
        axes.plot(range(1, len(values) + 1), values, label=label, linewidth=1.5)
    every_value = np.concatenate([np.asarray(v, dtype=float) for v in curves.values()])
    finite = every_value[np.isfinite(every_value)]
    if finite.size and np.all(finite > 0):
        axes.set_yscale("log")
    axes.set_xlabel("epoch")
    axes.set_ylabel("mean squared error")
    axes.set_title(title)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    if ax is None:
        figure.tight_layout()
    if path is None:
        return figure
    # The format named explicitly: matplotlib would add ".png" to a name
    # without a suffix.
    figure.savefig(os.fsdecode(path), format=image_format)
    return path


def _image_format(path: object) -> str:
    """The matplotlib format that `path`'s suffix names (png without one)."""
    from matplotlib.backend_bases import FigureCanvasBase  # type: ignore[import]

    try:
        name = os.fsdecode(path)  # type: ignore[arg-type]
    except TypeError:
        raise ArgumentTypeError(f"path must be a str or os.PathLike, not {path!r}") from None
    suffix = os.path.splitext(name)[1][1:].lower()
    if not suffix:
        return "png"
    supported = FigureCanvasBase.get_supported_filetypes()
    if suffix not in supported:
        raise InvalidArgumentError(
            f"path {name!r}: matplotlib cannot write .{suffix} files; use one of "
            + ", ".join(f".{known}" for known in sorted(supported))
        )
    return suffix
