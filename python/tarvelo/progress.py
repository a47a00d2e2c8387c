"""The progress output of Network.fit (and of the scikit-learn
estimators): a tqdm bar, a plain line on stderr, or nothing."""

from __future__ import annotations

import sys
import time

from .history import EpochRecord

# Below this many seconds of training, an automatic progress bar never shows.
PROGRESS_DELAY = 1.0
# The plain progress line (without tqdm) is rewritten at most this often.
LINE_INTERVAL = 2.0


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
