"""Network(seed=...) and tarvelo.draw_weights: the library's generator
computed host-side, bit for bit."""

import copy
import math
import pickle
import threading

import numpy as np
import pytest

from tarvelo import ArgumentTypeError, InvalidArgumentError, Network, draw_weights

LAYERS = [
    (5, 7, "relu"), (7, 300, "tanh"), (300, 20, "sigmoid"), (20, 3, "linear"),
    (3, 2, "bipolar_sigmoid"), (2, 0, "tanh"), (0, 4, "relu"), (4, 1, "relu"),
]


def plain_draw(state, inputs, outputs, relu):
    """The generator one weight at a time, as the library runs it."""
    scale = math.sqrt((2.0 if relu else 1.0) / float(max(inputs, 1)))
    weights = []
    for _ in range(inputs * outputs):
        state = (state * 214013 + 2531011) % 2**32
        r = (state >> 16) & 0x7FFF
        weights.append(((r / 32767.0) * 2 - 1) * scale)
    return state, np.array(weights, dtype=np.float64).reshape(outputs, inputs)


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).reshape(-1).view(np.uint64).tolist()


def weights_of(network):
    return [network.get_weights(k) for k in range(len(network.layers))]


def build(layers, **options):
    network = Network(**options)
    for layer in layers:
        network.add_dense(*layer)
    return network


def on_new_thread(function):
    result = []
    worker = threading.Thread(target=lambda: result.append(function()))
    worker.start()
    worker.join()
    return result[0]


def assert_same_weights(first, second):
    assert len(first) == len(second)
    for (W1, b1), (W2, b2) in zip(first, second):
        assert bits(W1) == bits(W2) and bits(b1) == bits(b2)


@pytest.mark.parametrize("state", [0, 1, 12345, 2**32 - 1])
@pytest.mark.parametrize(
    "inputs, outputs, activation",
    # Sizes around the 4096-state blocks of the vectorised form.
    [(1, 1, "linear"), (2, 1, "tanh"), (4095, 1, "relu"), (64, 64, "sigmoid"),
     (4097, 1, "relu"), (100, 123, "bipolar_sigmoid"), (0, 5, "relu"), (5, 0, "tanh")],
)
def test_draw_weights_matches_the_generator_run_one_weight_at_a_time(state, inputs, outputs, activation):
    new_state, W = draw_weights(state, inputs, outputs, activation)
    expected_state, expected = plain_draw(state, inputs, outputs, activation == "relu")
    assert new_state == expected_state
    assert W.shape == (outputs, inputs) and W.dtype == np.float64
    assert bits(W) == bits(expected)


@pytest.mark.parametrize(
    "inputs, outputs, activation, expected",
    [
        (2, 1, "tanh", [-0.7053372338963685, 0.0899232141240987]),
        (1, 1, "linear", [-0.9974974822229682]),
        (1, 1, "relu", [-0.9974974822229682 * math.sqrt(2.0)]),
    ],
)
def test_known_first_draws_of_seed_1(inputs, outputs, activation, expected):
    with Network(seed=1) as network:
        network.add_dense(inputs, outputs, activation)
        W, b = network.get_weights(0)
    assert W.reshape(-1).tolist() == expected
    assert bits(b) == [0] * outputs


def test_seed_1_is_the_librarys_first_network_on_a_fresh_thread():
    def unseeded():
        with build(LAYERS) as network:
            return weights_of(network)

    with build(LAYERS, seed=1) as seeded:
        assert_same_weights(weights_of(seeded), on_new_thread(unseeded))


def test_the_state_carries_from_layer_to_layer():
    state, expected = 987654321, []
    for inputs, outputs, activation in LAYERS:
        state, W = draw_weights(state, inputs, outputs, activation)
        expected.append((W, np.zeros(outputs)))
    with build(LAYERS, seed=987654321) as network:
        assert_same_weights(weights_of(network), expected)


def test_a_seed_gives_the_same_weights_on_any_thread_and_after_other_networks():
    def seeded():
        with build(LAYERS[:3], seed=42) as network:
            return weights_of(network)

    first = seeded()
    with build(LAYERS[:3]):  # moves this thread's generator on
        pass
    assert_same_weights(seeded(), first)
    assert_same_weights(on_new_thread(seeded), first)
    with build(LAYERS[:3], seed=43) as other:
        assert all(bits(W) != bits(W_other) for (W, _), (W_other, _) in zip(first, weights_of(other)))


def test_a_seeded_network_still_advances_the_calling_threads_generator():
    # On a fresh thread (state 1), a seeded 1->1 layer is added first; the
    # unseeded network after it starts from the library's second draw.
    def after_a_seeded_network():
        with build([(1, 1, "linear")], seed=99):
            pass
        with build([(1, 1, "linear")]) as network:
            return network.get_weights(0)[0]

    state, _ = draw_weights(1, 1, 1, "linear")
    _, second = draw_weights(state, 1, 1, "linear")
    assert bits(on_new_thread(after_a_seeded_network)) == bits(second)


@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, lambda network: pickle.loads(pickle.dumps(network))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_a_copy_of_a_seeded_network_goes_on_drawing_where_it_stopped(duplicate):
    with build(LAYERS[:2], seed=7) as original, duplicate(original) as twin:
        original.add_dense(300, 9, "relu")
        twin.add_dense(300, 9, "relu")
        assert_same_weights(weights_of(twin), weights_of(original))


@pytest.mark.parametrize(
    "seed, error",
    [(-1, InvalidArgumentError), (2**32, InvalidArgumentError), (1.0, ArgumentTypeError),
     ("1", ArgumentTypeError), (True, ArgumentTypeError)],
)
def test_a_seed_outside_32_bits_or_not_an_integer_is_refused(seed, error):
    with pytest.raises(error, match="seed"):
        Network(seed=seed)


@pytest.mark.parametrize(
    "arguments, error",
    [((-1, 1, 1, "tanh"), InvalidArgumentError), ((2**32, 1, 1, "tanh"), InvalidArgumentError),
     ((1, -1, 1, "tanh"), InvalidArgumentError), ((1, 1, 1, "softmax"), InvalidArgumentError),
     ((1.5, 1, 1, "tanh"), ArgumentTypeError)],
)
def test_draw_weights_refuses_bad_arguments(arguments, error):
    with pytest.raises(error):
        draw_weights(*arguments)


def test_fit_seed_orders_rows_and_the_network_seed_the_start(rng):
    X, T = rng.normal(size=(8, 2)), rng.uniform(size=8)

    def trained(network_seed, fit_seed):
        with build([(2, 3, "tanh"), (3, 1, "linear")], seed=network_seed) as network:
            network.fit(X, T, epochs=3, learning_rate=0.1, seed=fit_seed)
            return bits(network.get_weights(0)[0])

    assert trained(5, 1) == trained(5, 1)
    assert trained(5, 1) != trained(5, 2)
    assert trained(5, 1) != trained(6, 1)
