"""Conversions of Python arguments to what the C exports take, refusing
with errors that name the argument what ctypes or float() would refuse with
a bare error, or quietly accept."""

from __future__ import annotations

import operator

import numpy as np

from .errors import ArgumentTypeError


def describe(value: object) -> str:
    """A short text for `value` in an error message."""
    text = repr(value)
    return text if len(text) <= 40 else f"a {type(value).__name__}"


def integer(value: object, name: str) -> int:
    """`value` as a Python int, refusing bools and non-integers."""
    if isinstance(value, (bool, np.bool_)):
        raise ArgumentTypeError(f"{name} must be an integer, not {value!r}")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise ArgumentTypeError(f"{name} must be an integer, not {describe(value)}") from None


def real(value: object, name: str, allow_bool: bool = False) -> float:
    """`value` as a float, refusing None and text (float("1.5") would take
    the latter) and, unless allowed, bools."""
    refused_bool = not allow_bool and isinstance(value, (bool, np.bool_))
    if value is None or isinstance(value, (str, bytes)) or refused_bool:
        raise ArgumentTypeError(f"{name} must be a real number, not {describe(value)}")
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise ArgumentTypeError(f"{name} must be a real number, not {describe(value)}") from None
