"""Callbacks for Network.fit: EarlyStopping."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

import numpy as np

from .errors import ArgumentTypeError, InvalidArgumentError
from .history import EpochRecord, History

if TYPE_CHECKING:
    from .network import Network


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
                self._best_weights = network._all_weights()
            return False
        self._waiting += 1
        return self._waiting >= self.patience

    def on_fit_end(self, network: "Network", history: History) -> None:
        """Called by fit once training ends: restores the best epoch's
        weights when restore_best is set and a later epoch changed them."""
        best_weights, self._best_weights = self._best_weights, None
        if best_weights is None or self.best_epoch == history.epochs:
            return
        # Bit for bit, whatever the network's check_finite.
        network._put_weights(best_weights)
