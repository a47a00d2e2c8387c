"""A cheap proof that an epoch of training left every weight finite, so
that Network.fit reads the weights back only when it cannot tell.

The library measures each sample's error before the sample's step and
averages only the finite errors, so a finite epoch error does not show
that the weights stayed finite: a step of learning_rate * delta * input
can overflow while every error was finite (a learning rate of 1e308 does
it in one step). How far a step can move a weight is known, though:
every delta is clipped to [-5, 5], so a bias moves by at most 5 * rate
per sample and a weight by at most 5 * rate * |its input|. Starting from
weights of known size, a pass over n samples leaves every weight of a
layer within |W| + n * 5 * rate * A and every bias within |b| + n * 5 *
rate, where A bounds the layer's inputs: the largest |x| for the first
layer, 1 after a sigmoid, tanh or bipolar sigmoid layer, and after a relu
or linear layer that layer's pre-activations, inputs * |W| * A + |b|.
While all of these, the gradients passed back (outputs * |W| * 5) and the
output gradient (2 (|y| + |t|)) stay far below the largest double, no
operation of the epoch can overflow or make a NaN (every activation's
derivative is finite where its inputs are), so the weights are finite.
The headroom (2**1000 against 2**1024) dwarfs every rounding of the
library's arithmetic and of this bound's.

Anything else that writes the weights (a callback's set_weights, a
train_batch between epochs) moves the network's weights version on, and
the bound then stops vouching until the next read-back anchors it again.
"""

from __future__ import annotations

from typing import Sequence

import numpy as np

from .activation import Activation

# Far below the largest double (about 2**1024).
_LIMIT = 2.0**1000
# Every delta is clipped to [-DELTA_CLIP, DELTA_CLIP].
_DELTA_CLIP = 5.0
# How far from 0 each activation's outputs can be: within 1, or within
# |z| of its pre-activation z. An activation missing here (one added to
# the library later) is never vouched for: its layers are read back.
_WITHIN_ONE = "within 1"
_WITHIN_Z = "within |z|"
OUTPUT_REACH: dict[int, str] = {
    Activation.SIGMOID: _WITHIN_ONE,
    Activation.RELU: _WITHIN_Z,
    Activation.TANH: _WITHIN_ONE,
    Activation.LINEAR: _WITHIN_Z,
    Activation.BIPOLAR_SIGMOID: _WITHIN_ONE,
}


def largest_magnitude(values: np.ndarray) -> float:
    """max |v| over `values` (0 when empty), NaN or inf when one is not finite."""
    return float(np.max(np.abs(values), initial=0.0))


class WeightBound:
    """Bounds on the largest |weight| and |bias| of every layer, carried
    from one epoch of Network.fit to the next."""

    def __init__(
        self, shapes: Sequence[tuple[int, int, int]], inputs: np.ndarray, targets: np.ndarray,
        learning_rate: float,
    ) -> None:
        self._shapes = [(inputs_, outputs, code) for inputs_, outputs, code in shapes]
        self._step = inputs.shape[0] * _DELTA_CLIP * learning_rate
        self._input_size = largest_magnitude(inputs)
        self._target_size = largest_magnitude(targets)
        self._sizes: list[tuple[float, float]] | None = None
        self._version = -1

    @property
    def sizes(self) -> list[tuple[float, float]] | None:
        """The bound on (max |W|, max |b|) of every layer, or None while
        there is none."""
        return self._sizes

    def anchor(self, sizes: Sequence[tuple[float, float]], version: int) -> None:
        """Starts again from the weights just read back: (max |W|, max |b|)
        of every layer, at the network's weights version `version`."""
        self._sizes = list(sizes)
        self._version = version

    def vouches(self, version: int) -> bool:
        """Whether the epoch that just ran (one pass over the rows, which
        moved the weights version on to `version`) certainly left every
        weight finite. Carries the bound over the epoch when it does;
        forgets it when it does not, or when anything else wrote the
        weights since the last epoch."""
        sizes, self._sizes = self._sizes, None
        if sizes is None or version != self._version + 1:
            return False
        grown = []
        reach = self._input_size  # bounds the current layer's inputs
        for (inputs, outputs, activation), (weight, bias) in zip(self._shapes, sizes):
            weight += self._step * reach
            bias += self._step
            pre_activation = inputs * weight * reach + bias
            passed_back = outputs * weight * _DELTA_CLIP
            # Written out, not max(): a NaN (0 * inf) must fail the test.
            if not (weight < _LIMIT and bias < _LIMIT and pre_activation < _LIMIT
                    and passed_back < _LIMIT):
                return False
            grown.append((weight, bias))
            output_reach = OUTPUT_REACH.get(activation)
            if output_reach is None:
                return False
            reach = 1.0 if output_reach == _WITHIN_ONE else pre_activation
        if not 2.0 * (reach + self._target_size) < _LIMIT:
            return False
        self._sizes, self._version = grown, version
        return True
