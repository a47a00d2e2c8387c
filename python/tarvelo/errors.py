"""Exceptions raised by the Tarvelo bindings.

The C library answers every refused call with a bare false (or 0). The
bindings know the shapes they pass, so they check first and raise one of
the errors below with a message that names the argument and says what was
wrong; a call that the library still refuses raises OutOfMemoryError (a
MemoryError) naming the call, since running out of memory is all that is
left once the arguments have been checked.

Every refusal of an argument also derives from the built-in exception a
Python user would expect: TypeError for a value of the wrong kind, ValueError
for a value of the right kind that does not fit, IndexError for a layer
index.
"""

from __future__ import annotations


class TarveloError(Exception):
    """Base class of every error raised by the Tarvelo bindings."""


class LibraryNotFoundError(TarveloError, OSError):
    """The shared library could not be found or loaded."""


class UnknownHandleError(TarveloError):
    """The network was closed, or its handle is not live in the library."""


class EmptyNetworkError(TarveloError):
    """The operation needs at least one layer and the network has none."""


class ArgumentTypeError(TarveloError, TypeError):
    """An argument is of a kind the call cannot use: None or text where
    numbers are needed, a float where an integer is, and so on."""


class InvalidArgumentError(TarveloError, ValueError):
    """An argument is outside what the library accepts (negative width,
    empty batch, too large a layer, unknown activation, a learning rate
    that is not positive, ...)."""


class WidthMismatchError(TarveloError, ValueError):
    """A width differs from the one the network or the previous layer has."""

    def __init__(self, what: str, expected: int, given: int) -> None:
        self.what = what
        self.expected = expected
        self.given = given
        super().__init__(f"{what} has width {given}, expected {expected}")


class LengthError(TarveloError, ValueError):
    """An array has the wrong length, shape or number of rows."""


class LayerIndexError(TarveloError, IndexError):
    """A layer index names no layer of the network."""


class NonFiniteError(TarveloError, ValueError):
    """An input, target, weight or learning rate is NaN or infinite.

    The library itself would accept it and let the NaN spread through the
    weights (reporting a mean error of 0.0 once no sample's error is
    finite). A Network refuses such data unless it was created with
    check_finite=False; a non-finite learning rate is refused always.

    The estimators' predict refuses with it too a finite input that their
    input scaling takes to an infinity ("row r, feature j: the input
    transform gives +infinity")."""


class NonFiniteLearningRateError(NonFiniteError, InvalidArgumentError):
    """The learning rate is NaN or infinite. Both a NonFiniteError and an
    InvalidArgumentError: the rate is a setting rather than data, so it is
    refused whatever check_finite says, like a rate that is not positive."""


class OutOfMemoryError(TarveloError, MemoryError):
    """The library could not allocate what a call needs: a layer's weights,
    or the buffers of the first forward or training pass after a layer was
    added. The refused call leaves the network as it was."""


class TrainingDivergedError(TarveloError, FloatingPointError):
    """Training made the error or the weights NaN or infinite, typically
    because the learning rate is too large for the data.

    `epoch` is the epoch (counted from 1) in which it was noticed,
    `history` what Network.fit recorded up to then (None outside fit) and
    `reason` what stopped being finite, in a few words (None when the
    message says no more)."""

    def __init__(
        self, message: str, epoch: int | None = None, history: object = None, reason: str | None = None
    ) -> None:
        self.epoch = epoch
        self.history = history
        self.reason = reason
        super().__init__(message)


class NotASavedNetworkError(TarveloError, ValueError):
    """The file given to Network.load is not a network written by
    Network.save (another kind of file, or a damaged one)."""


class TrainingDivergedWarning(RuntimeWarning):
    """Network.fit stopped because training diverged: an epoch's error
    exceeded the best so far by divergence_factor, or (with check_finite)
    the error or the weights stopped being finite. The network holds the
    weights of the best epoch again; a smaller learning rate usually
    trains. `epoch` is the epoch that diverged, `best_epoch` the epoch
    whose weights were restored and `reason` what happened, in a few
    words."""

    def __init__(self, message: str, epoch: int, best_epoch: int, reason: str) -> None:
        self.epoch = epoch
        self.best_epoch = best_epoch
        self.reason = reason
        super().__init__(message)
