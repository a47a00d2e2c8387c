"""The activations in plain NumPy, for tests that compare the engine with a
framework computing the same network in ordinary double arithmetic."""

import numpy as np

from tarvelo import Activation

NUMPY_ACTIVATIONS = {
    Activation.SIGMOID: lambda z: 1 / (1 + np.exp(-z)),
    Activation.RELU: lambda z: np.maximum(z, 0),
    Activation.TANH: np.tanh,
    Activation.LINEAR: lambda z: z,
    Activation.BIPOLAR_SIGMOID: lambda z: 2 / (1 + np.exp(-z)) - 1,
}
