"""What Network.fit reports and uses, by the names it has always had here:
the History it returns and the EpochRecord callbacks get
(tarvelo.history), early stopping (tarvelo.callbacks), progress output
(tarvelo.progress) and the picture of the training curve
(tarvelo.plotting)."""

from __future__ import annotations

from .callbacks import EarlyStopping
from .history import EpochRecord, History, mean_squared_error
from .plotting import plot_history
from .progress import LINE_INTERVAL, PROGRESS_DELAY, progress_reporter

__all__ = [
    "EarlyStopping",
    "EpochRecord",
    "History",
    "LINE_INTERVAL",
    "PROGRESS_DELAY",
    "mean_squared_error",
    "plot_history",
    "progress_reporter",
]
