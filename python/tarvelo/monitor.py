"""The library's process-wide error history, drawn as a live chart in a
monitor window on Windows (on Linux there is no window; the history works
the same). Every number is accepted, NaN and infinities included; only
arguments that are no numbers at all raise ArgumentTypeError."""

from __future__ import annotations

from typing import SupportsFloat, SupportsIndex

from ._arguments import C_INT_MAX, C_INT_MIN, integer, real
from ._library import library


def push(value: SupportsFloat) -> None:
    """Appends a value (NaN and infinities are kept); the oldest values
    beyond the capacity are dropped."""
    library().NN_MSE_Push(real(value, "value", allow_bool=True))


def clear() -> None:
    """Empties the history; the scale settings stay."""
    library().NN_MSE_Clear()


def set_max_points(n: SupportsIndex) -> None:
    """Sets the capacity to max(n, 10). Counts beyond a C int are clamped
    rather than truncated by ctypes into some unrelated number."""
    count = integer(n, "n")
    library().NN_MSE_SetMaxPoints(min(max(count, C_INT_MIN), C_INT_MAX))


def set_auto_scale(on: object, lo: SupportsFloat = 0.0, hi: SupportsFloat = 1.0) -> None:
    """on: the vertical range follows the values. Off: it is fixed to
    [lo, hi] as given (equal ends draw as [lo, lo + 1], reversed ends draw
    the chart upside down)."""
    library().NN_MSE_SetAutoScale(1 if on else 0, real(lo, "lo"), real(hi, "hi"))


def show(visible: object = True) -> None:
    """Shows (or hides) the monitor window; does nothing on Linux. The first
    show returns once the window exists (the library's monitor thread
    creates it)."""
    library().NN_MSE_Show(1 if visible else 0)
