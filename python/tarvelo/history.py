"""What Network.fit records: the EpochRecord each callback gets after an
epoch and the History that fit returns."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import NamedTuple

import numpy as np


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
    diverged_epoch: int | None = None
    """The epoch in which training diverged and fit stopped, or None (see
    Network.fit's divergence_factor); its error is the last of `error`."""
    restored_epoch: int | None = None
    """After a divergence, the epoch (the best so far) whose weights fit
    put back; None otherwise."""

    @property
    def epochs(self) -> int:
        """The number of epochs run."""
        return len(self.error)


def mean_squared_error(outputs: np.ndarray, targets: np.ndarray) -> float:
    """The mean over rows of each row's mean squared error, summed exactly."""
    if targets.shape[1] == 0:
        return math.nan
    per_row = np.mean((outputs - targets) ** 2, axis=1)
    return math.fsum(per_row.tolist()) / len(per_row)
