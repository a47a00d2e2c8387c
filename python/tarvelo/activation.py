"""Activation functions of a dense layer, by the codes the library uses."""

from __future__ import annotations

import enum
import operator
from typing import Union

from .errors import ArgumentTypeError, InvalidArgumentError


# BEGIN GENERATED: activations (contract/generate.py)
class Activation(enum.IntEnum):
    """The activation function of a dense layer, with the library's code.

    SIGMOID (0)          1 / (1 + e^-z), in [0, 1]
    RELU (1)             max(z, 0), in [0, inf]
    TANH (2)             tanh(z), in [-1, 1]
    LINEAR (3)           z, in [-inf, inf]
    BIPOLAR_SIGMOID (4)  2 * sigmoid(z) - 1, in [-1, 1]

    Network.add_dense also takes the lower-case names ("sigmoid", "relu",
    "tanh", "linear", "bipolar_sigmoid") or the codes 0..4.
    """

    SIGMOID = 0
    RELU = 1
    TANH = 2
    LINEAR = 3
    BIPOLAR_SIGMOID = 4
    # END GENERATED: activations

    @property
    def label(self) -> str:
        """The lower-case name accepted by Network.add_dense, e.g. "tanh"."""
        return self.name.lower()

    @property
    def gain(self) -> float:
        """The gain of a layer's initial weights: the library draws them
        uniformly from [-s, s] with s = sqrt(gain / max(inputs, 1))."""
        return _GAINS[self]


# BEGIN GENERATED: activation aliases (contract/generate.py)
SIGMOID = Activation.SIGMOID
RELU = Activation.RELU
TANH = Activation.TANH
LINEAR = Activation.LINEAR
BIPOLAR_SIGMOID = Activation.BIPOLAR_SIGMOID

_GAINS = {SIGMOID: 1.0, RELU: 2.0, TANH: 1.0, LINEAR: 1.0, BIPOLAR_SIGMOID: 1.0}
# END GENERATED: activation aliases

ActivationLike = Union[Activation, str, int]
"""What names an activation: an Activation, its name, or its code."""

_NAMES = ", ".join(activation.label for activation in Activation)
_LAST_CODE = len(Activation) - 1


def activation_from(value: ActivationLike) -> Activation:
    """The Activation named by `value`: a name such as "tanh" (any case,
    "-" or "_" between words) or a code 0..4.

    The library stores unknown codes as Linear; here they are refused, so
    that what the network remembers is what was asked for."""
    if isinstance(value, Activation):
        return value
    if isinstance(value, str):
        key = value.strip().replace("-", "_").replace(" ", "_").upper()
        try:
            return Activation[key]
        except KeyError:
            raise InvalidArgumentError(
                f"activation: unknown name {value!r}; expected one of {_NAMES} or a code 0..{_LAST_CODE}"
            ) from None
    if isinstance(value, bool):
        raise ArgumentTypeError(f"activation must be a name or a code, not {value!r}")
    try:
        code = operator.index(value)
    except TypeError:
        raise ArgumentTypeError(
            f"activation must be a name ({_NAMES}) or a code 0..{_LAST_CODE}, not {value!r}"
        ) from None
    try:
        return Activation(code)
    except ValueError:
        raise InvalidArgumentError(
            f"activation: unknown code {code}; expected 0..{_LAST_CODE} ({_NAMES})"
        ) from None
