"""Every refused operation raises the error that says what was wrong, and
changes nothing."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvelo
from tarvelo import (
    ArgumentTypeError,
    EmptyNetworkError,
    InvalidArgumentError,
    LayerIndexError,
    LengthError,
    Network,
    TarveloError,
    UnknownHandleError,
    WidthMismatchError,
)
from tarvelo._library import library
from conftest import PYTHON_DIR

ERROR_CLASSES = [
    UnknownHandleError,
    EmptyNetworkError,
    WidthMismatchError,
    LengthError,
    LayerIndexError,
    InvalidArgumentError,
    ArgumentTypeError,
    tarvelo.NonFiniteError,
    tarvelo.TrainingDivergedError,
    tarvelo.NotASavedNetworkError,
    tarvelo.LibraryNotFoundError,
    tarvelo.OutOfMemoryError,
    tarvelo.errors.NonFiniteLearningRateError,
]


@pytest.mark.parametrize("error_class", ERROR_CLASSES)
def test_every_error_is_a_tarvelo_error(error_class):
    assert issubclass(error_class, TarveloError)


# (operation on a 4-8-3 network, error class, words the message must hold)
REFUSED_OPERATIONS = [
    # widths
    (lambda n: n.forward([1.0, 2.0, 3.0]), WidthMismatchError, ["3", "4"]),
    (lambda n: n.forward(np.zeros((2, 5))), WidthMismatchError, ["5", "4"]),
    (lambda n: n.train_one(np.zeros(2), np.zeros(3), 0.1), WidthMismatchError, ["2", "4"]),
    (lambda n: n.train_one(np.zeros(4), np.zeros(2), 0.1), WidthMismatchError, ["target", "2", "3"]),
    (lambda n: n.train_batch(np.zeros((2, 6)), np.zeros((2, 3)), 0.1), WidthMismatchError, ["6", "4"]),
    (lambda n: n.train_batch(np.zeros((2, 4)), np.zeros((2, 1)), 0.1), WidthMismatchError, ["target", "1", "3"]),
    (lambda n: n.add_dense(4, 2, "relu"), WidthMismatchError, ["layer 2", "4", "3"]),
    # lengths and shapes
    (lambda n: n.set_weights(0, np.zeros((4, 8)), np.zeros(8)), LengthError, ["(8, 4)", "(4, 8)"]),
    (lambda n: n.set_weights(0, np.zeros(32), np.zeros(8)), LengthError, ["(8, 4)", "(32,)"]),
    (lambda n: n.set_weights(1, np.zeros((3, 8)), np.zeros(4)), LengthError, ["biases", "(3,)", "(4,)"]),
    (lambda n: n.train_batch(np.zeros((5, 4)), np.zeros((4, 3)), 0.1), LengthError, ["4 rows", "5"]),
    # layer indices
    (lambda n: n.get_weights(2), LayerIndexError, ["2", "2 layer"]),
    (lambda n: n.get_weights(-3), LayerIndexError, ["-3"]),
    (lambda n: n.set_weights(7, np.zeros((3, 8)), np.zeros(3)), LayerIndexError, ["7"]),
    (lambda n: n.get_weights("0"), ArgumentTypeError, ["layer", "integer"]),
    (lambda n: n.get_weights(1.0), ArgumentTypeError, ["layer", "integer"]),
    # invalid arguments
    (lambda n: n.add_dense(3, -1, "relu"), InvalidArgumentError, ["negative"]),
    (lambda n: n.add_dense(3, 2**31, "relu"), InvalidArgumentError, ["32-bit"]),
    (lambda n: n.add_dense(3, 2.5, "relu"), ArgumentTypeError, ["outputs", "integer"]),
    (lambda n: n.add_dense(3, 2, "softmax"), InvalidArgumentError, ["softmax"]),
    (lambda n: n.add_dense(3, 2, 5), InvalidArgumentError, ["5"]),
    (lambda n: n.add_dense(3, 2, None), ArgumentTypeError, ["activation"]),
    (lambda n: n.forward(np.zeros((0, 4))), InvalidArgumentError, ["no rows"]),
    (lambda n: n.train_batch(np.zeros((0, 4)), np.zeros((0, 3)), 0.1), InvalidArgumentError, ["no rows"]),
    (lambda n: n.forward(np.zeros((2, 2, 4))), InvalidArgumentError, ["shape"]),
    (lambda n: n.train_one(np.zeros((1, 4)), np.zeros(3), 0.1), InvalidArgumentError, ["1-D"]),
    (lambda n: n.train_batch(np.zeros(4), np.zeros(3), 0.1), InvalidArgumentError, ["2-D"]),
    (lambda n: n.forward([[1.0, 2.0], [3.0]]), InvalidArgumentError, ["x", "rectangular"]),
    # arguments of the wrong kind
    (lambda n: n.forward(None), ArgumentTypeError, ["x", "None"]),
    (lambda n: n.forward("1 2 3 4"), ArgumentTypeError, ["x", "real numbers"]),
    (lambda n: n.forward(["a", "b", "c", "d"]), ArgumentTypeError, ["x", "text"]),
    (lambda n: n.forward(np.ones(4, dtype=complex)), ArgumentTypeError, ["x", "complex"]),
    (lambda n: n.forward([object()] * 4), ArgumentTypeError, ["x", "real numbers"]),
    (lambda n: n.train_one(np.zeros(4), None, 0.1), ArgumentTypeError, ["target", "None"]),
    (lambda n: n.train_one(np.zeros(4), np.zeros(3), "fast"), ArgumentTypeError, ["learning_rate", "'fast'"]),
    (lambda n: n.train_one(np.zeros(4), np.zeros(3), None), ArgumentTypeError, ["learning_rate", "None"]),
    (lambda n: n.train_batch(np.zeros((2, 4)), np.zeros((2, 3)), True), ArgumentTypeError, ["learning_rate"]),
    (lambda n: n.train_batch(np.zeros((2, 4)), np.zeros((2, 3)), 1j), ArgumentTypeError, ["learning_rate"]),
    (lambda n: n.train_batch(None, np.zeros((2, 3)), 0.1), ArgumentTypeError, ["X", "None"]),
    (lambda n: n.set_weights(0, None, np.zeros(8)), ArgumentTypeError, ["W", "None"]),
    (lambda n: n.fit(np.zeros((2, 4)), np.zeros((2, 3)), 2.5, 0.1), ArgumentTypeError, ["epochs", "integer"]),
    (lambda n: n.fit(np.zeros((2, 4)), np.zeros((2, 3)), 0, 0.1), InvalidArgumentError, ["epochs", "at least 1"]),
    (lambda n: n.fit(np.zeros((2, 4)), np.zeros((2, 3)), 3, 0.1, validation=np.zeros(4)), ArgumentTypeError, ["validation", "pair"]),
    (lambda n: n.fit(np.zeros((2, 4)), np.zeros((2, 3)), 3, 0.1, validation=(np.zeros((2, 5)), np.zeros((2, 3)))), WidthMismatchError, ["validation X", "5"]),
    (lambda n: n.fit(np.zeros((2, 4)), np.zeros((2, 3)), 3, 0.1, callbacks=[None]), ArgumentTypeError, ["callbacks"]),
    (lambda n: n.fit(np.zeros((5, 4)), np.zeros((5, 3)), 3, 0.1, validation=(np.zeros((1, 4)), np.zeros((1, 3))), validation_fraction=0.2), InvalidArgumentError, ["not both"]),
    (lambda n: n.fit(np.zeros((5, 4)), np.zeros((5, 3)), 3, 0.1, validation=lambda net: 0.0, validation_fraction=0.2), InvalidArgumentError, ["not both"]),
    (lambda n: n.fit(np.zeros((5, 4)), np.zeros((5, 3)), 3, 0.1, validation_fraction=0.0), InvalidArgumentError, ["validation_fraction", "between 0 and 1"]),
    (lambda n: n.fit(np.zeros((5, 4)), np.zeros((5, 3)), 3, 0.1, validation_fraction=1.0), InvalidArgumentError, ["validation_fraction", "between 0 and 1"]),
    (lambda n: n.fit(np.zeros((5, 4)), np.zeros((5, 3)), 3, 0.1, validation_fraction=-0.2), InvalidArgumentError, ["validation_fraction"]),
    (lambda n: n.fit(np.zeros((5, 4)), np.zeros((5, 3)), 3, 0.1, validation_fraction=np.nan), InvalidArgumentError, ["validation_fraction"]),
    (lambda n: n.fit(np.zeros((2, 4)), np.zeros((2, 3)), 3, 0.1, validation_fraction=0.8), InvalidArgumentError, ["holds out 2", "none to train on"]),
    (lambda n: n.fit(np.zeros((1, 4)), np.zeros((1, 3)), 3, 0.1, validation_fraction=0.1), InvalidArgumentError, ["holds out 1", "none to train on"]),
    (lambda n: n.fit(np.zeros((5, 4)), np.zeros((5, 3)), 3, 0.1, validation_fraction=True), ArgumentTypeError, ["validation_fraction"]),
    (lambda n: n.fit(np.zeros((5, 4)), np.zeros((5, 3)), 3, 0.1, validation_fraction="0.2"), ArgumentTypeError, ["validation_fraction"]),
    # NaN and infinities (refused unless check_finite=False)
    (lambda n: n.forward([0.0, np.nan, 0.0, 0.0]), tarvelo.NonFiniteError, ["x", "nan", "index 1"]),
    (lambda n: n.train_one(np.zeros(4), [0.0, np.inf, 0.0], 0.1), tarvelo.NonFiniteError, ["target", "inf"]),
    (lambda n: n.train_one(np.zeros(4), np.zeros(3), np.nan), tarvelo.NonFiniteError, ["learning_rate", "nan"]),
    (lambda n: n.train_batch(np.zeros((3, 4)), np.zeros((3, 3)), np.inf), tarvelo.NonFiniteError, ["learning_rate", "inf"]),
    (lambda n: n.train_batch([[0, 0, 0, 0], [0, 0, np.nan, 0], [0, 0, 0, 0]], np.zeros((3, 3)), 0.1), tarvelo.NonFiniteError, ["X", "row 1, column 2"]),
    (lambda n: n.train_batch(np.zeros((3, 4)), np.full((3, 3), np.nan), 0.1), tarvelo.NonFiniteError, ["T", "nan"]),
    (lambda n: n.fit(np.zeros((3, 4)), np.zeros((3, 3)), 5, -np.inf), tarvelo.NonFiniteError, ["learning_rate"]),
    # bools where numbers are needed, whatever their container
    (lambda n: n.forward(np.ones(4, dtype=bool)), ArgumentTypeError, ["x", "bools", "astype(float)"]),
    (lambda n: n.forward([True, False, True, False]), ArgumentTypeError, ["x", "bools"]),
    (lambda n: n.forward(np.array([1.0, True, 0.0, 2.0], dtype=object)), ArgumentTypeError, ["x", "bools"]),
    (lambda n: n.train_one(np.zeros(4), np.zeros(3, dtype=np.bool_), 0.1), ArgumentTypeError, ["target", "bools"]),
    (lambda n: n.train_batch(np.zeros((2, 4)) > 0, np.zeros((2, 3)), 0.1), ArgumentTypeError, ["X", "bools"]),
    (lambda n: n.fit(np.zeros((2, 4)), np.eye(2, 3) == 1, 3, 0.1), ArgumentTypeError, ["T", "bools"]),
    (lambda n: n.fit(np.zeros((2, 4)), np.zeros((2, 3)), 3, 0.1, validation=(np.zeros((2, 4)), np.zeros((2, 3), dtype=bool))), ArgumentTypeError, ["validation T", "bools"]),
    (lambda n: n.set_weights(1, np.ones((3, 8), dtype=bool), np.zeros(3)), ArgumentTypeError, ["W", "bools"]),
    (lambda n: n.set_weights(1, np.zeros((3, 8)), [0.0, 0.0, -np.inf]), tarvelo.NonFiniteError, ["b", "-inf"]),
]


def _case_id(case):
    return f"{case[1].__name__}"


BUILT_IN_BASES = {
    ArgumentTypeError: TypeError,
    InvalidArgumentError: ValueError,
    WidthMismatchError: ValueError,
    LengthError: ValueError,
    LayerIndexError: IndexError,
    tarvelo.NonFiniteError: ValueError,
    tarvelo.NotASavedNetworkError: ValueError,
}


@pytest.mark.parametrize("error_class, base", BUILT_IN_BASES.items(),
                         ids=[error.__name__ for error in BUILT_IN_BASES])
def test_argument_errors_derive_from_the_matching_built_in(error_class, base):
    assert issubclass(error_class, base)


@pytest.mark.parametrize("operation, error_class, words", REFUSED_OPERATIONS,
                         ids=[_case_id(case) for case in REFUSED_OPERATIONS])
def test_refused_operation_raises_a_specific_error_and_changes_nothing(
    classifier, operation, error_class, words
):
    X = np.linspace(-1, 1, 12).reshape(3, 4)
    outputs_before = classifier.forward(X)
    weights_before = [classifier.get_weights(i) for i in range(2)]
    with pytest.raises(error_class) as raised:
        operation(classifier)
    message = str(raised.value)
    for word in words:
        assert word in message, f"{word!r} not in {message!r}"
    assert classifier.layers == (
        tarvelo.Layer(4, 8, tarvelo.TANH), tarvelo.Layer(8, 3, tarvelo.SIGMOID))
    assert (classifier.input_size, classifier.output_size) == (4, 3)
    assert np.array_equal(classifier.forward(X), outputs_before)
    for (W, b), (W_now, b_now) in zip(weights_before, [classifier.get_weights(i) for i in range(2)]):
        assert np.array_equal(W, W_now) and np.array_equal(b, b_now)


RATE_TAKERS = {
    "train_one": lambda n, rate: n.train_one(np.zeros(4), np.zeros(3), rate),
    "train_batch": lambda n, rate: n.train_batch(np.zeros((2, 4)), np.zeros((2, 3)), rate),
    "fit": lambda n, rate: n.fit(np.zeros((2, 4)), np.zeros((2, 3)), 2, rate),
}


@pytest.mark.parametrize("check_finite", [True, False], ids=["checked", "unchecked"])
@pytest.mark.parametrize("rate", [-0.1, 0.0, -0.0, -5e-324, -1e308, np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("take", RATE_TAKERS)
def test_a_learning_rate_must_be_finite_and_positive_everywhere(classifier, take, rate, check_finite):
    # A negative rate climbs the error and 0 changes nothing, silently; the
    # rate is a setting, not data, so check_finite=False does not let it by.
    classifier.check_finite = check_finite
    weights_before = [classifier.get_weights(i) for i in range(2)]
    with pytest.raises(InvalidArgumentError, match="learning_rate") as raised:
        RATE_TAKERS[take](classifier, rate)
    assert isinstance(raised.value, tarvelo.NonFiniteError) == (not np.isfinite(rate))
    for (W, b), (W_now, b_now) in zip(weights_before, [classifier.get_weights(i) for i in range(2)]):
        assert np.array_equal(W, W_now) and np.array_equal(b, b_now)


@pytest.mark.parametrize("rate", [5e-324, 1e-3, 1, 1e308])
@pytest.mark.parametrize("take", RATE_TAKERS)
def test_any_finite_positive_learning_rate_is_taken(classifier, take, rate):
    RATE_TAKERS[take](classifier, rate)


def test_width_mismatch_carries_the_expected_and_given_widths(classifier):
    with pytest.raises(WidthMismatchError) as raised:
        classifier.forward(np.zeros(7))
    assert (raised.value.expected, raised.value.given) == (4, 7)
    assert "width 7, expected 4" in str(raised.value)


@pytest.mark.parametrize("inputs, outputs", [(-1, 3), (3, -1), (65536, 65536), (2**20, 2**20)])
def test_add_dense_refuses_bad_sizes_on_an_empty_network(network, inputs, outputs):
    # More than 2**31 - 1 weights could never be passed to the weight
    # exports, whose lengths are C ints.
    with pytest.raises(InvalidArgumentError):
        network.add_dense(inputs, outputs, "linear")
    assert network.layers == () and network.input_size == 0


def test_a_layer_of_zero_width_is_accepted(network):
    network.add_dense(0, 2, "linear")
    network.set_weights(0, np.zeros((2, 0)), [1.0, -1.0])
    np.testing.assert_array_equal(network.forward([]), [1.0, -1.0])


@pytest.mark.parametrize(
    "operation",
    [
        lambda n: n.forward([1.0]),
        lambda n: n.forward(np.zeros((2, 1))),
        lambda n: n.train_one([1.0], [1.0], 0.1),
        lambda n: n.train_batch(np.zeros((2, 1)), np.zeros((2, 1)), 0.1),
    ],
)
def test_running_a_network_without_layers_raises(network, operation):
    with pytest.raises(EmptyNetworkError, match="no layers"):
        operation(network)


@pytest.mark.parametrize(
    "operation",
    [
        lambda n: n.add_dense(3, 3, "relu"),
        lambda n: n.forward([1.0, 2.0, 3.0, 4.0]),
        lambda n: n.forward(np.zeros((2, 4))),
        lambda n: n.train_one(np.zeros(4), np.zeros(3), 0.1),
        lambda n: n.train_batch(np.zeros((2, 4)), np.zeros((2, 3)), 0.1),
        lambda n: n.get_weights(0),
        lambda n: n.set_weights(0, np.zeros((8, 4)), np.zeros(8)),
        lambda n: n.input_size,
        lambda n: n.output_size,
        lambda n: n.layers,
        lambda n: n.handle,
        lambda n: n.save("unused.npz"),
        lambda n: n.__enter__(),
    ],
)
def test_operations_after_close_raise_unknown_handle(classifier, operation):
    classifier.close()
    with pytest.raises(UnknownHandleError, match="closed"):
        operation(classifier)


@pytest.mark.parametrize(
    "operation, call",
    [
        (lambda n: n.forward(np.zeros(4)), "NN_Forward"),
        (lambda n: n.forward(np.zeros((2, 4))), "NN_ForwardBatch"),
        (lambda n: n.train_one(np.zeros(4), np.zeros(3), 0.1), "NN_TrainOne"),
        (lambda n: n.get_weights(1), "NN_GetWeights"),
        (lambda n: n.add_dense(3, 1, "linear"), "NN_AddDense"),
    ],
)
def test_a_handle_freed_through_the_c_api_is_reported_as_unknown(classifier, operation, call):
    library().NN_Free(classifier.handle)
    with pytest.raises(UnknownHandleError, match=call):
        operation(classifier)


class _RefusingLibrary:
    """The real library, except that one export refuses every call, as it
    does when memory runs out."""

    def __init__(self, refused):
        self._refused = refused

    def __getattr__(self, name):
        if name == self._refused:
            return lambda *arguments: False
        return getattr(library(), name)


@pytest.mark.parametrize(
    "operation, call",
    [
        (lambda n: n.add_dense(3, 2, "relu"), "NN_AddDense"),
        (lambda n: n.forward(np.zeros(4)), "NN_Forward"),
        (lambda n: n.forward(np.zeros((2, 4))), "NN_ForwardBatch"),
        (lambda n: n.train_one(np.zeros(4), np.zeros(3), 0.1), "NN_TrainOne"),
        (lambda n: n.train_batch(np.zeros((2, 4)), np.zeros((2, 3)), 0.1), "NN_TrainBatch"),
        (lambda n: n.get_weights(0), "NN_GetWeights"),
        (lambda n: n.set_weights(0, np.zeros((8, 4)), np.zeros(8)), "NN_SetWeights"),
    ],
)
def test_a_call_the_library_still_refuses_is_out_of_memory_naming_the_call(
    classifier, monkeypatch, operation, call
):
    monkeypatch.setattr(tarvelo.network, "library", lambda: _RefusingLibrary(call))
    with pytest.raises(MemoryError, match=f"{call}.*out of memory") as raised:
        operation(classifier)
    assert type(raised.value) is tarvelo.OutOfMemoryError
    assert isinstance(raised.value, TarveloError)


def test_a_layer_too_large_for_memory_raises_out_of_memory_and_changes_nothing():
    # 46340 x 46340 weights pass the package's checks (fewer than 2**31)
    # but need 17 GB: under an address-space limit the library's
    # allocation fails at once, without touching any memory.
    script = textwrap.dedent("""
        import resource, sys
        sys.path.insert(0, %r)
        import numpy as np
        import tarvelo
        net = tarvelo.Network()
        net.add_dense(3, 46340, "relu")
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            net.add_dense(46340, 46340, "linear")
        except MemoryError as error:
            print(type(error).__name__, error)
        print(net.layers == (tarvelo.Layer(3, 46340, tarvelo.RELU),))
        net.add_dense(46340, 2, "linear")
        print(net.forward(np.ones(3)).shape)
    """ % str(PYTHON_DIR))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    refusal, unchanged, usable = result.stdout.splitlines()
    assert refusal.startswith("OutOfMemoryError NN_AddDense failed") and "out of memory" in refusal
    assert unchanged == "True" and usable == "(2,)"


def test_network_creation_failure_raises(monkeypatch):
    monkeypatch.setattr(tarvelo.network, "library", lambda: _RefusingLibrary("NN_Create"))
    with pytest.raises(TarveloError, match="NN_Create"):
        Network()
