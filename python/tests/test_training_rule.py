"""The training rule that docs/api.md (NN_TrainOne) states, emulated in
NumPy: last layer first, each layer's gradient passed down through the
weights it has just updated. Plain per-sample SGD, which passes it through
the weights of the forward pass, gives other weights for two layers."""

from __future__ import annotations

import numpy as np
import pytest

from tarvelo import Network

DERIVATIVES = {
    "tanh": lambda a: 1.0 - a * a,
    "linear": lambda a: np.ones_like(a),
    "sigmoid": lambda a: a * (1.0 - a),
}
FUNCTIONS = {"tanh": np.tanh, "linear": lambda z: z, "sigmoid": lambda z: 1.0 / (1.0 + np.exp(-z))}


def _one_step(layers, x, t, lr, through_updated_weights):
    """The weights after one step on (x, t): layers is [(W, b, activation)]."""
    inputs, outputs = [], []
    a = np.asarray(x, dtype=float)
    for W, b, activation in layers:
        inputs.append(a)
        a = FUNCTIONS[activation](W @ a + b)
        outputs.append(a)
    gradient = 2.0 * (a - t) / len(t)
    updated = [None] * len(layers)
    for index in reversed(range(len(layers))):
        W, b, activation = layers[index]
        delta = np.clip(DERIVATIVES[activation](outputs[index]) * gradient, -5.0, 5.0)
        new_W, new_b = W - lr * np.outer(delta, inputs[index]), b - lr * delta
        updated[index] = (new_W, new_b)
        gradient = (new_W if through_updated_weights else W).T @ delta
    return updated


@pytest.fixture
def two_layers():
    rng = np.random.default_rng(7)
    layers = [
        (rng.uniform(-1, 1, (3, 2)), rng.uniform(-0.5, 0.5, 3), "tanh"),
        (rng.uniform(-1, 1, (2, 3)), rng.uniform(-0.5, 0.5, 2), "linear"),
    ]
    network = Network()
    for W, b, activation in layers:
        network.add_dense(W.shape[1], W.shape[0], activation)
        network.set_weights(-1, W, b)
    yield network, layers
    network.close()


@pytest.mark.parametrize("lr", [0.05, 0.5])
def test_one_step_of_two_layers_follows_the_stated_rule(two_layers, lr):
    network, layers = two_layers
    x, t = np.array([0.7, -1.2]), np.array([0.4, -0.9])
    network.train_one(x, t, lr)
    expected = _one_step(layers, x, t, lr, through_updated_weights=True)
    plain = _one_step(layers, x, t, lr, through_updated_weights=False)
    for index, (W, b) in enumerate(expected):
        got_W, got_b = network.get_weights(index)
        np.testing.assert_allclose(got_W, W, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(got_b, b, rtol=1e-12, atol=1e-15)
    # The first layer is where the two rules part: plain SGD misses it by
    # far more than rounding.
    assert np.max(np.abs(network.get_weights(0)[0] - plain[0][0])) > 1e-6
    # The last layer's update is the same under both.
    np.testing.assert_allclose(plain[1][0], expected[1][0], rtol=0, atol=0)


def test_a_single_layer_is_plain_sgd():
    rng = np.random.default_rng(3)
    W, b = rng.uniform(-1, 1, (2, 3)), rng.uniform(-1, 1, 2)
    x, t = np.array([0.3, -0.8, 1.1]), np.array([0.2, 0.6])
    with Network() as network:
        network.add_dense(3, 2, "sigmoid")
        network.set_weights(0, W, b)
        network.train_one(x, t, 0.3)
        ((plain_W, plain_b),) = _one_step([(W, b, "sigmoid")], x, t, 0.3, through_updated_weights=False)
        np.testing.assert_allclose(network.get_weights(0)[0], plain_W, rtol=1e-12)
        np.testing.assert_allclose(network.get_weights(0)[1], plain_b, rtol=1e-12)
