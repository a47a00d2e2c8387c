"""The library's initial-weight generator, computed host-side so that a
Network(seed=...) starts from weights that depend on its seed alone, not
on which thread built it or what that thread built before.

The library draws each weight from a 32-bit linear congruential generator
(one per thread, starting at state 1):

    state = (state * 214013 + 2531011) mod 2**32
    r = (state >> 16) & 0x7FFF
    weight = ((r / 32767.0) * 2 - 1) * sqrt(gain / max(inputs, 1))

with gain 2.0 for Relu and 1.0 otherwise, the weights in row-major order
(output 0's inputs first) and the biases 0. draw_weights() gives the same
bits.
"""

from __future__ import annotations

import math

import numpy as np

from ._arguments import integer
from .activation import ActivationLike, activation_from
from .errors import InvalidArgumentError

MULTIPLIER = 214013
INCREMENT = 2531011
STATE_MODULUS = 2**32

# States are computed a block at a time, each from the block's starting
# state by the jump-ahead s_k = A_k * s + C_k (mod 2**32). A_k and C_k are
# below 2**32, so A_k * s fits uint64 exactly; the sum may wrap modulo
# 2**64, which leaves it right modulo 2**32.
_BLOCK = 4096
_jumps: tuple[np.ndarray, np.ndarray] | None = None


def _jump_table() -> tuple[np.ndarray, np.ndarray]:
    global _jumps
    if _jumps is None:
        multipliers = np.empty(_BLOCK, dtype=np.uint64)
        increments = np.empty(_BLOCK, dtype=np.uint64)
        a, c = 1, 0
        for k in range(_BLOCK):
            a, c = (a * MULTIPLIER) % STATE_MODULUS, (c * MULTIPLIER + INCREMENT) % STATE_MODULUS
            multipliers[k], increments[k] = a, c
        _jumps = multipliers, increments
    return _jumps


def _states(state: int, count: int) -> np.ndarray:
    """The `count` states that follow `state`, as uint64."""
    multipliers, increments = _jump_table()
    states = np.empty(count, dtype=np.uint64)
    mask = np.uint64(STATE_MODULUS - 1)
    current = np.uint64(state)
    for start in range(0, count, _BLOCK):
        n = min(_BLOCK, count - start)
        block = states[start:start + n]
        np.multiply(multipliers[:n], current, out=block)
        block += increments[:n]
        block &= mask
        current = block[-1]
    return states


def scale_of(inputs: int, activation: ActivationLike) -> float:
    """The factor the generator's values in [-1, 1] are scaled by."""
    gain = activation_from(activation).gain
    return math.sqrt(gain / float(max(inputs, 1)))


def draw_weights(state: int, inputs: int, outputs: int, activation: ActivationLike) -> tuple[int, np.ndarray]:
    """(new_state, W): the initial weights the library draws for a layer
    of `inputs` x `outputs` with `activation` when its generator is at
    `state` (0 <= state < 2**32), as an outputs x inputs array, and the
    generator's state after them, from which the next layer draws.

    A fresh thread's generator in the library is at state 1."""
    state = integer(state, "state")
    inputs = integer(inputs, "inputs")
    outputs = integer(outputs, "outputs")
    if not 0 <= state < STATE_MODULUS:
        raise InvalidArgumentError(f"state must be 0 to {STATE_MODULUS - 1}, got {state}")
    if inputs < 0 or outputs < 0:
        raise InvalidArgumentError(
            f"layer widths must not be negative, got inputs={inputs}, outputs={outputs}"
        )
    scale = scale_of(inputs, activation)
    count = inputs * outputs
    if count == 0:
        return state, np.zeros((outputs, inputs))
    states = _states(state, count)
    drawn = ((states >> np.uint64(16)) & np.uint64(0x7FFF)).astype(np.float64)
    # The library's operations, one rounding each, in its order.
    weights = drawn / 32767.0
    weights *= 2.0
    weights -= 1.0
    weights *= scale
    return int(states[-1]), weights.reshape(outputs, inputs)
