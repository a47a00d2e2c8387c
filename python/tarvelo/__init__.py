"""Python bindings (ctypes) for Tarvelo, a small exact neural-network engine.

    import numpy as np
    import tarvelo

    with tarvelo.Network() as net:
        net.add_dense(2, 8, "tanh")
        net.add_dense(8, 1, "sigmoid")
        error = net.train_batch(X, T, 0.5)
        tarvelo.monitor.push(error)
"""

from . import monitor
from .activation import (
    BIPOLAR_SIGMOID,
    LINEAR,
    RELU,
    SIGMOID,
    TANH,
    Activation,
)
from .errors import (
    EmptyNetworkError,
    InvalidArgumentError,
    LayerIndexError,
    LengthError,
    LibraryNotFoundError,
    TarveloError,
    UnknownHandleError,
    WidthMismatchError,
)
from .network import Layer, Network

__all__ = [
    "Activation",
    "BIPOLAR_SIGMOID",
    "EmptyNetworkError",
    "InvalidArgumentError",
    "LINEAR",
    "Layer",
    "LayerIndexError",
    "LengthError",
    "LibraryNotFoundError",
    "Network",
    "RELU",
    "SIGMOID",
    "TANH",
    "TarveloError",
    "UnknownHandleError",
    "WidthMismatchError",
    "monitor",
]
