"""Exceptions raised by the Tarvelo bindings.

The C library answers every refused call with a bare false (or 0). The
bindings know the shapes they passed, so they check first and raise one of
the specific errors below with a message that says what was wrong; a call
that the library still refuses raises TarveloError naming the call.
"""


class TarveloError(Exception):
    """Base class of every error raised by the Tarvelo bindings."""


class LibraryNotFoundError(TarveloError, OSError):
    """The shared library could not be found or loaded."""


class UnknownHandleError(TarveloError):
    """The network was closed, or its handle is not live in the library."""


class EmptyNetworkError(TarveloError):
    """The operation needs at least one layer and the network has none."""


class WidthMismatchError(TarveloError, ValueError):
    """A width differs from the one the network or the previous layer has."""

    def __init__(self, what, expected, given):
        self.what = what
        self.expected = expected
        self.given = given
        super().__init__(f"{what} has width {given}, expected {expected}")


class LengthError(TarveloError, ValueError):
    """An array has the wrong length, shape or number of rows."""


class LayerIndexError(TarveloError, IndexError):
    """A layer index names no layer of the network."""


class InvalidArgumentError(TarveloError, ValueError):
    """An argument is outside what the library accepts (negative width,
    empty batch, too large a layer, unknown activation, ...)."""
