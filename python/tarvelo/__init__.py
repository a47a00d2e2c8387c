"""Python bindings (ctypes) for Tarvelo, a small exact neural-network engine.

    import numpy as np
    import tarvelo

    with tarvelo.Network() as net:
        net.add_dense(2, 8, "tanh")
        net.add_dense(8, 1, "sigmoid")
        history = net.fit(X, T, epochs=2000, learning_rate=0.5)
        tarvelo.plot_history(history, "training.png")   # needs matplotlib

Network.save writes, and Network.load reads, the portable model file
(.tarvelo) that the C and C# hosts read and write too; Network(seed=...)
draws the initial weights from a generator of the network's own.

The native library (libtarvelo.so or Tarvelo.dll) ships inside the wheel;
see tarvelo.library_path() for the one in use.
"""

from . import convert, monitor
from ._library import library_path
from ._version import __version__
from .activation import (
    BIPOLAR_SIGMOID,
    LINEAR,
    RELU,
    SIGMOID,
    TANH,
    Activation,
)
from .errors import (
    ArgumentTypeError,
    EmptyNetworkError,
    InvalidArgumentError,
    LayerIndexError,
    LengthError,
    LibraryNotFoundError,
    NonFiniteError,
    NotASavedNetworkError,
    OutOfMemoryError,
    TarveloError,
    TrainingDivergedError,
    TrainingDivergedWarning,
    UnknownHandleError,
    WidthMismatchError,
)
from .initial_weights import draw_weights
from .model_file import ModelFileError
from .network import Layer, Network
from .training import EarlyStopping, EpochRecord, History, plot_history

__all__ = [
    "Activation",
    "ArgumentTypeError",
    "BIPOLAR_SIGMOID",
    "EarlyStopping",
    "EmptyNetworkError",
    "EpochRecord",
    "History",
    "InvalidArgumentError",
    "LINEAR",
    "Layer",
    "LayerIndexError",
    "LengthError",
    "LibraryNotFoundError",
    "ModelFileError",
    "Network",
    "NonFiniteError",
    "NotASavedNetworkError",
    "OutOfMemoryError",
    "RELU",
    "SIGMOID",
    "TANH",
    "TarveloError",
    "TrainingDivergedError",
    "TrainingDivergedWarning",
    "UnknownHandleError",
    "WidthMismatchError",
    "__version__",
    "draw_weights",
    "convert",
    "library_path",
    "monitor",
    "plot_history",
]
