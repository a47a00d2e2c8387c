"""Conversions of Python arguments, numbers and arrays, to what the C
exports take, refusing with errors that name the argument what ctypes or
float() would refuse with a bare error, or quietly accept."""

from __future__ import annotations

import operator
from typing import Any

import numpy as np

# The double* type the exports are declared with in _library.
from ._library import _double_pointer
from .errors import (
    ArgumentTypeError,
    InvalidArgumentError,
    LengthError,
    NonFiniteError,
    WidthMismatchError,
)

C_INT_MAX = 2**31 - 1
C_INT_MIN = -(2**31)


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


def c_int(value: object, name: str) -> int:
    """`value` as a Python int that fits a C int; ctypes would silently
    truncate a larger one."""
    number = integer(value, name)
    if not C_INT_MIN <= number <= C_INT_MAX:
        raise InvalidArgumentError(f"{name} = {number} does not fit the library's 32-bit int")
    return number


def doubles(values: object, name: str) -> np.ndarray:
    """`values` as a C-contiguous float64 array; an array that already is one
    is passed through without a copy."""
    if values is None or isinstance(values, (str, bytes)):
        raise ArgumentTypeError(f"{name} must be an array of real numbers, not {describe(values)}")
    try:
        array = np.asarray(values)
    except ValueError as error:  # ragged nested sequences
        raise InvalidArgumentError(f"{name} must be a rectangular array: {error}") from None
    if array.dtype.kind not in "iuf":
        # Bools are refused like text: a mask passed by mistake would
        # otherwise train on 0 and 1 without a word.
        if array.dtype.kind == "b" or (
            array.dtype.kind == "O" and any(isinstance(v, (bool, np.bool_)) for v in array.flat)
        ):
            raise ArgumentTypeError(
                f"{name} must hold real numbers, not bools (use .astype(float) if 0 and 1 are meant)"
            )
        if array.dtype.kind != "O":
            kind = {"U": "text", "S": "bytes", "c": "complex numbers"}.get(
                array.dtype.kind, f"{array.dtype} values")
            raise ArgumentTypeError(f"{name} must hold real numbers, not {kind}")
        try:
            array = array.astype(np.float64)
        except (TypeError, ValueError):
            raise ArgumentTypeError(f"{name} must hold real numbers only") from None
    return np.ascontiguousarray(array, dtype=np.float64)


def sample(values: object, name: str, width: int) -> np.ndarray:
    """`values` as one sample of `width` doubles (a scalar counts as one)."""
    array = doubles(values, name)
    if array.ndim == 0:
        array = array.reshape(1)
    if array.ndim != 1:
        raise InvalidArgumentError(f"{name} must be one sample (1-D), got shape {array.shape}")
    if array.shape[0] != width:
        raise WidthMismatchError(name, width, array.shape[0])
    return array


def batch(values: object, name: str, width: int, rows: int | None = None) -> np.ndarray:
    """`values` as a batch of rows of `width` doubles, with as many rows as
    the library's int counts (and `rows` of them, when given)."""
    array = doubles(values, name)
    if array.ndim != 2:
        raise InvalidArgumentError(
            f"{name} must be a 2-D batch (rows x {width}), got shape {array.shape}"
        )
    if array.shape[0] == 0:
        raise InvalidArgumentError(f"{name}: the batch has no rows")
    if array.shape[0] > C_INT_MAX:
        raise InvalidArgumentError(f"{name}: the batch has {array.shape[0]} rows, more than 2147483647")
    if rows is not None and array.shape[0] != rows:
        raise LengthError(f"{name} has {array.shape[0]} rows, the inputs have {rows}")
    if array.shape[1] != width:
        raise WidthMismatchError(f"{name} row", width, array.shape[1])
    return array


def require_finite(array: np.ndarray, name: str) -> None:
    """Raises NonFiniteError naming the first NaN or infinity in `array`."""
    bad = ~np.isfinite(array)
    if not bad.any():
        return
    if array.ndim == 0:
        found, place = array.item(), ""
    else:
        where = tuple(int(i) for i in np.argwhere(bad)[0])
        found = array[where]
        place = f" at index {where[0]}" if len(where) == 1 else f" at row {where[0]}, column {where[1]}"
    raise NonFiniteError(
        f"{name} holds {found}{place}: NaN and infinities would spread through the weights "
        "(create the Network with check_finite=False to pass them to the library anyway)"
    )


def pointer(array: np.ndarray) -> Any:
    """A double* to the data of a float64 array made by doubles()."""
    return array.ctypes.data_as(_double_pointer)
