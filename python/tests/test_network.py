"""Building, running, training and saving networks through the bindings."""

import math
import threading

import numpy as np
import pytest

import tarvelo
from tarvelo import Activation, Network


def test_empty_network_has_no_layers_and_zero_widths(network):
    assert network.layers == ()
    assert (network.input_size, network.output_size) == (0, 0)


def test_layers_and_widths_follow_the_added_layers(network):
    network.add_dense(4, 8, "tanh")
    network.add_dense(8, 3, "sigmoid")
    assert network.layers == (
        tarvelo.Layer(4, 8, Activation.TANH),
        tarvelo.Layer(8, 3, Activation.SIGMOID),
    )
    assert (network.input_size, network.output_size) == (4, 3)


@pytest.mark.parametrize(
    "given, expected",
    [
        ("sigmoid", Activation.SIGMOID),
        ("ReLU", Activation.RELU),
        (" tanh ", Activation.TANH),
        ("linear", Activation.LINEAR),
        ("bipolar_sigmoid", Activation.BIPOLAR_SIGMOID),
        ("bipolar-sigmoid", Activation.BIPOLAR_SIGMOID),
        (0, Activation.SIGMOID),
        (np.int32(1), Activation.RELU),
        (tarvelo.TANH, Activation.TANH),
        (3, Activation.LINEAR),
        (4, Activation.BIPOLAR_SIGMOID),
    ],
)
def test_activation_by_name_or_code(network, given, expected):
    network.add_dense(1, 1, given)
    assert network.layers[0].activation is expected


def _bipolar_sigmoid(z):
    return 2.0 / (1.0 + math.exp(-z)) - 1.0


@pytest.mark.parametrize(
    "activation, function",
    [
        ("sigmoid", lambda z: 1.0 / (1.0 + math.exp(-z))),
        ("relu", lambda z: max(z, 0.0)),
        ("tanh", math.tanh),
        ("linear", lambda z: z),
        ("bipolar_sigmoid", _bipolar_sigmoid),
    ],
)
@pytest.mark.parametrize("z", [-1.5, 0.0, 0.75])
def test_the_named_activation_is_the_one_applied(network, activation, function, z):
    # One unit with weight 1 and bias 0 outputs the activation of its input,
    # so a name sent as the wrong code shows up here.
    network.add_dense(1, 1, activation)
    network.set_weights(0, [[1.0]], [0.0])
    assert network.forward([z])[0] == pytest.approx(function(z), rel=1e-14, abs=1e-15)


def test_forward_computes_weights_times_inputs_plus_biases(network):
    # W[i, j] is the weight from input j to output i; a transposed layout
    # gives [17, 23] here instead of [13, 27].
    network.add_dense(2, 2, "linear")
    network.set_weights(0, [[1.0, 2.0], [3.0, 4.0]], [10.0, 20.0])
    np.testing.assert_array_equal(network.forward([1.0, 1.0]), [13.0, 27.0])
    np.testing.assert_array_equal(network.forward([2.0, 0.0]), [12.0, 26.0])


def test_forward_matches_a_numpy_model_built_from_get_weights(rng, network):
    network.add_dense(5, 7, "relu")
    network.add_dense(7, 3, "linear")
    (W0, b0), (W1, b1) = network.get_weights(0), network.get_weights(1)
    # Make sure the relu actually cuts some units.
    network.set_weights(0, W0, b0 + rng.normal(size=7))
    _, b0 = network.get_weights(0)
    X = rng.normal(size=(20, 5))
    expected = np.maximum(X @ W0.T + b0, 0.0) @ W1.T + b1
    np.testing.assert_allclose(network.forward(X), expected, rtol=1e-12, atol=1e-12)


def test_forward_of_one_sample_is_a_1d_array_of_the_output_width(classifier):
    y = classifier.forward([0.1, 0.2, 0.3, 0.4])
    assert isinstance(y, np.ndarray)
    assert y.shape == (3,) and y.dtype == np.float64
    assert np.all((y > 0) & (y < 1))


def test_forward_of_a_batch_equals_row_by_row_bit_for_bit(classifier, rng):
    X = rng.normal(size=(25, 4))
    Y = classifier.forward(X)
    assert Y.shape == (25, 3)
    rows = np.array([classifier.forward(x) for x in X])
    assert np.array_equal(Y, rows)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda X: X.tolist(), id="nested-lists"),
        pytest.param(np.asfortranarray, id="fortran-order"),
        pytest.param(lambda X: np.repeat(X, 2, axis=1)[:, ::2], id="strided-view"),
        pytest.param(lambda X: X.astype(np.float32), id="float32"),
        pytest.param(lambda X: _read_only(X), id="read-only"),
    ],
)
def test_forward_accepts_any_layout_of_the_same_numbers(classifier, rng, convert):
    # Values exact in float32, so that every form holds the same numbers.
    X = rng.normal(size=(6, 4)).astype(np.float32).astype(np.float64)
    assert np.array_equal(classifier.forward(convert(X)), classifier.forward(X.copy()))


def _read_only(X):
    X = X.copy()
    X.setflags(write=False)
    return X


def test_integer_inputs_are_converted_to_doubles(classifier):
    assert np.array_equal(
        classifier.forward(np.array([1, 0, 2, 3])), classifier.forward([1.0, 0.0, 2.0, 3.0])
    )


def test_calls_leave_the_callers_arrays_untouched(classifier, rng):
    X = rng.normal(size=(5, 4))
    T = rng.uniform(size=(5, 3))
    X_before, T_before = X.copy(), T.copy()
    classifier.forward(X)
    classifier.train_batch(X, T, 0.1)
    classifier.train_one(X[0], T[0], 0.1)
    assert np.array_equal(X, X_before) and np.array_equal(T, T_before)


def test_train_one_returns_the_error_before_the_step(classifier):
    x = np.array([0.5, -0.25, 1.0, 0.0])
    t = np.array([1.0, 0.0, 0.0])
    before = np.mean((classifier.forward(x) - t) ** 2)
    assert classifier.train_one(x, t, 0.5) == pytest.approx(before, rel=1e-12)
    after = np.mean((classifier.forward(x) - t) ** 2)
    assert after < before
    assert classifier.train_one(x, t, 0.5) == pytest.approx(after, rel=1e-12)


def _copy_weights(source, target):
    for index in range(len(source.layers)):
        target.set_weights(index, *source.get_weights(index))


def test_train_batch_is_one_train_one_step_per_row_in_order(classifier, rng):
    X = rng.normal(size=(10, 4))
    T = rng.uniform(size=(10, 3))
    with Network() as twin:
        twin.add_dense(4, 8, "tanh")
        twin.add_dense(8, 3, "sigmoid")
        _copy_weights(classifier, twin)
        mean = classifier.train_batch(X, T, 0.3)
        errors = [twin.train_one(x, t, 0.3) for x, t in zip(X, T)]
        assert mean == pytest.approx(np.mean(errors), rel=1e-14)
        for index in range(2):
            for ours, theirs in zip(classifier.get_weights(index), twin.get_weights(index)):
                assert np.array_equal(ours, theirs)


def test_train_batch_takes_1d_targets_for_a_single_output(network, rng):
    network.add_dense(3, 1, "linear")
    X = rng.normal(size=(8, 3))
    T = rng.normal(size=8)
    with Network() as twin:
        twin.add_dense(3, 1, "linear")
        _copy_weights(network, twin)
        assert network.train_batch(X, T, 0.05) == twin.train_batch(X, T.reshape(-1, 1), 0.05)
        assert np.array_equal(network.forward(X), twin.forward(X))


def test_training_lowers_the_error_on_xor(network):
    network.add_dense(2, 6, "tanh")
    network.add_dense(6, 1, "sigmoid")
    X = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]])
    T = np.array([[0.0], [1.0], [1.0], [0.0]])
    first = network.train_batch(X, T, 0.5)
    for _ in range(3000):
        last = network.train_batch(X, T, 0.5)
    assert last < first / 10
    assert np.array_equal(np.round(network.forward(X)), T)


def test_get_weights_shapes_and_initial_biases(classifier):
    W, b = classifier.get_weights(0)
    assert W.shape == (8, 4) and b.shape == (8,)
    assert np.all(b == 0.0)
    # Uniform in [-s, s] with s = sqrt(1 / inputs) for tanh.
    assert np.all(np.abs(W) <= math.sqrt(1 / 4)) and np.any(W != 0.0)


def test_set_then_get_round_trips_bit_for_bit(classifier, rng):
    W = rng.normal(size=(3, 8)) * 1e-3
    W[0, 0] = 5e-324  # subnormal
    b = np.array([-0.0, math.pi, 1e300])
    classifier.set_weights(1, W, b)
    W_read, b_read = classifier.get_weights(1)
    assert np.array_equal(W_read, W) and np.array_equal(b_read, b)
    assert math.copysign(1.0, b_read[0]) == -1.0


def test_set_weights_only_touches_its_layer(classifier):
    first_before = classifier.get_weights(0)
    classifier.set_weights(1, np.zeros((3, 8)), np.ones(3))
    for before, after in zip(first_before, classifier.get_weights(0)):
        assert np.array_equal(before, after)
    np.testing.assert_array_equal(classifier.forward([1.0, 2.0, 3.0, 4.0]), np.full(3, 1 / (1 + math.exp(-1))))


def test_get_weights_returns_copies(classifier):
    W, b = classifier.get_weights(0)
    W[:] = 7.0
    b[:] = 7.0
    W_again, b_again = classifier.get_weights(0)
    assert not np.any(W_again == 7.0) and not np.any(b_again == 7.0)


def test_negative_layer_index_counts_from_the_last(classifier):
    for ours, last in zip(classifier.get_weights(-1), classifier.get_weights(1)):
        assert np.array_equal(ours, last)
    classifier.set_weights(-2, np.ones((8, 4)), np.zeros(8))
    assert np.all(classifier.get_weights(0)[0] == 1.0)


def test_save_and_load_give_identical_outputs_bit_for_bit(tmp_path, rng):
    X = rng.normal(size=(30, 3))
    path = tmp_path / "every_activation.npz"
    with Network() as original:
        for inputs, outputs, activation in [
            (3, 5, "sigmoid"), (5, 4, "relu"), (4, 6, "tanh"),
            (6, 3, "linear"), (3, 2, "bipolar_sigmoid"),
        ]:
            original.add_dense(inputs, outputs, activation)
        original.train_batch(X, rng.uniform(size=(30, 2)), 0.2)  # weights off their start
        original.save(path)
        expected = original.forward(X)
        shapes = original.layers
    with Network.load(path) as restored:
        assert restored.layers == shapes
        assert np.array_equal(restored.forward(X), expected)


def test_save_and_load_of_an_empty_network(tmp_path):
    with Network() as empty:
        empty.save(tmp_path / "empty.npz")
    with Network.load(tmp_path / "empty.npz") as restored:
        assert restored.layers == ()


def test_load_of_a_file_that_is_not_a_network_raises(tmp_path):
    path = tmp_path / "other.npz"
    np.savez(path, something=np.zeros(3))
    with pytest.raises(tarvelo.TarveloError, match="not a saved Tarvelo network"):
        Network.load(path)


def _save_npy(path, array):
    with path.open("wb") as file:  # np.save would add .npy to the name
        np.save(file, array)


@pytest.mark.parametrize(
    "write, message",
    [
        # Whatever is not a zip archive is read as a model file, a file that
        # only starts like one too.
        pytest.param(lambda path: path.write_text("4 8 tanh\n8 3 sigmoid\n"),
                     "not a Tarvelo model file at byte 0", id="text"),
        pytest.param(lambda path: path.write_bytes(b""), "truncated at byte 0", id="empty"),
        pytest.param(lambda path: _save_npy(path, np.zeros(3)),
                     "not a Tarvelo model file at byte 0", id="npy"),
        pytest.param(lambda path: path.write_bytes(b"PK\x03\x04" + bytes(40)),
                     "not a Tarvelo model file at byte 0", id="broken-zip"),
    ],
)
def test_load_of_a_file_that_is_no_saved_network_says_so(tmp_path, write, message):
    path = tmp_path / "model.npz"
    write(path)
    with pytest.raises(tarvelo.NotASavedNetworkError, match=message) as raised:
        Network.load(path)
    assert str(raised.value).startswith(str(path))


def test_load_of_a_missing_file_raises_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        Network.load(tmp_path / "missing.npz")


def test_load_of_a_file_missing_a_layer_raises(tmp_path, classifier):
    path = tmp_path / "net.npz"
    classifier.save(path)
    with np.load(path) as data:
        arrays = {key: data[key] for key in data.files if key != "biases_1"}
    np.savez(path, **arrays)
    with pytest.raises(tarvelo.TarveloError, match="biases_1"):
        Network.load(path)


def test_context_manager_closes_the_network():
    with Network() as net:
        net.add_dense(2, 2, "relu")
        handle = net.handle
    assert net.closed
    lib = tarvelo._library.library()
    assert lib.NN_InputSize(handle) == 0  # freed in the library too
    net.close()  # a second close does nothing
    assert net.closed


def test_context_manager_closes_on_an_exception():
    with pytest.raises(RuntimeError):
        with Network() as net:
            raise RuntimeError("inside the block")
    assert net.closed


def test_handles_are_not_reused_while_the_library_stays_loaded():
    first = Network()
    handle = first.handle
    first.close()
    with Network() as second:
        assert second.handle > handle


def test_repr_shows_the_shape(classifier):
    assert "4-8(tanh)-3(sigmoid)" in repr(classifier)
    classifier.close()
    assert "closed" in repr(classifier)


def test_every_delta_is_clipped_to_five(network):
    # Plain SGD would step to w = b = 0.1 * 2 * 100 = 20.
    network.add_dense(1, 1, "linear")
    network.set_weights(0, [[0.0]], [0.0])
    network.train_one([1.0], [100.0], 0.1)
    W, b = network.get_weights(0)
    assert (W[0, 0], b[0]) == (0.5, 0.5)


def _first_weight_of_a_new_network():
    with Network() as fresh:
        fresh.add_dense(1, 1, "linear")
        return fresh.get_weights(0)[0][0, 0]


def test_initial_weights_follow_the_calling_threads_generator():
    # Two identical networks on one thread: the second continues the
    # sequence. A new thread starts its own sequence from seed 1, whose
    # first draw (41) gives this weight.
    assert _first_weight_of_a_new_network() != _first_weight_of_a_new_network()
    on_new_thread = []
    worker = threading.Thread(target=lambda: on_new_thread.append(_first_weight_of_a_new_network()))
    worker.start()
    worker.join()
    assert on_new_thread == [(41 / 32767 * 2 - 1) * 1.0]
