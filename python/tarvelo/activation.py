"""Activation functions of a dense layer, by the codes the library uses."""

import enum
import operator

from .errors import InvalidArgumentError


class Activation(enum.IntEnum):
    SIGMOID = 0
    RELU = 1
    TANH = 2
    LINEAR = 3
    BIPOLAR_SIGMOID = 4

    @property
    def label(self):
        """The lower-case name accepted by Network.add_dense, e.g. "tanh"."""
        return self.name.lower()


SIGMOID = Activation.SIGMOID
RELU = Activation.RELU
TANH = Activation.TANH
LINEAR = Activation.LINEAR
BIPOLAR_SIGMOID = Activation.BIPOLAR_SIGMOID

_NAMES = ", ".join(activation.label for activation in Activation)


def activation_from(value):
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
                f"unknown activation {value!r}; expected one of {_NAMES} or a code 0..4"
            ) from None
    if isinstance(value, bool):
        raise InvalidArgumentError(f"activation must be a name or a code, not {value!r}")
    try:
        code = operator.index(value)
    except TypeError:
        raise InvalidArgumentError(
            f"activation must be a name ({_NAMES}) or a code 0..4, not {value!r}"
        ) from None
    try:
        return Activation(code)
    except ValueError:
        raise InvalidArgumentError(
            f"unknown activation code {code}; expected 0..4 ({_NAMES})"
        ) from None
