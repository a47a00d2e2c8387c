"""tarvelo.sklearn: scikit-learn's own estimator checks, then what they do
not look at: seeds, partial_fit, early stopping, the scaling of inputs and
targets, labels and probabilities, copies, and the figures of the
comparison with scikit-learn's MLPs."""

import copy
import importlib.util
import math
import pickle
import threading
from pathlib import Path

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from sklearn.base import clone
from sklearn.datasets import load_iris, make_blobs, make_regression
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import estimator_checks
from sklearn.utils.estimator_checks import parametrize_with_checks

import estimator_runs
import tarvelo
from tarvelo.sklearn import TarveloClassifier, TarveloRegressor

COMPARISON_SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "python" / "sklearn_comparison.py"

ESTIMATORS = [
    TarveloRegressor(),
    TarveloClassifier(),
    TarveloRegressor(early_stopping=True),
    TarveloClassifier(early_stopping=True),
]

# Small and quick, for the tests below the checks.
SMALL = {"hidden_layer_sizes": (8,), "epochs": 20}


@pytest.fixture(scope="module")
def regression():
    return make_regression(n_samples=80, n_features=4, noise=5.0, random_state=1)


@pytest.fixture(scope="module")
def three_blobs():
    return make_blobs(n_samples=90, centers=3, cluster_std=1.0, random_state=0)


@pytest.fixture(params=["regressor", "classifier"])
def kind(request):
    return request.param


@pytest.fixture
def data(kind, regression, three_blobs):
    return regression if kind == "regressor" else three_blobs


def make(kind, **params):
    estimator = TarveloRegressor if kind == "regressor" else TarveloClassifier
    return estimator(**{**SMALL, **params})


def partial_fit(estimator, X, y):
    if isinstance(estimator, TarveloClassifier):
        return estimator.partial_fit(X, y, classes=np.unique(y))
    return estimator.partial_fit(X, y)


def all_weights(estimator):
    network = estimator.network_
    return [network.get_weights(index) for index in range(len(network.layers))]


def assert_same_weights(first, second):
    assert len(first.network_.layers) == len(second.network_.layers)
    for (w1, b1), (w2, b2) in zip(all_weights(first), all_weights(second)):
        assert_array_equal(w1, w2)
        assert_array_equal(b1, b2)


# ---- scikit-learn's checks ------------------------------------------------


@parametrize_with_checks(ESTIMATORS)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


# scikit-learn 1.2 runs these on its own estimators only, outside
# check_estimator: predicting with another number of columns, or with
# other column names than fit saw, must fail with its messages.
@pytest.mark.parametrize(
    "check",
    [
        estimator_checks.check_n_features_in_after_fitting,
        estimator_checks.check_dataframe_column_names_consistency,
    ],
    ids=lambda check: check.__name__,
)
@pytest.mark.parametrize("estimator", ESTIMATORS, ids=repr)
def test_scikit_learn_feature_checks(estimator, check):
    check(type(estimator).__name__, estimator)


# ---- seeds ------------------------------------------------------------------


class TestSeeds:
    def test_an_int_random_state_repeats_every_bit(self, kind, data):
        X, y = data
        first = make(kind, random_state=7).fit(X, y)
        # Networks built without a seed move the thread's generator on, and
        # a new thread starts it afresh: neither may change the weights.
        with tarvelo.Network() as unseeded:
            unseeded.add_dense(4, 50, "relu")
        results = []
        worker = threading.Thread(target=lambda: results.append(make(kind, random_state=7).fit(X, y)))
        worker.start()
        worker.join()
        for second in (make(kind, random_state=7).fit(X, y), results[0]):
            assert second.loss_curve_ == first.loss_curve_
            assert_same_weights(first, second)
            assert_array_equal(second.predict(X), first.predict(X))

    def test_a_random_state_instance_seeds_as_its_int_does(self, kind, data):
        X, y = data
        by_int = make(kind, random_state=3).fit(X, y)
        by_instance = make(kind, random_state=np.random.RandomState(3)).fit(X, y)
        assert by_instance.loss_curve_ == by_int.loss_curve_
        assert_same_weights(by_int, by_instance)

    @pytest.mark.parametrize("random_state", [None, "shared instance"])
    def test_without_an_int_every_fit_differs(self, kind, data, random_state):
        X, y = data
        if random_state == "shared instance":
            random_state = np.random.RandomState(0)
        estimator = make(kind, epochs=1, random_state=random_state)
        first = estimator.fit(X, y).loss_curve_
        second = estimator.fit(X, y).loss_curve_
        assert first != second

    def test_fit_starts_from_fresh_weights(self, kind, data):
        X, y = data
        estimator = make(kind, random_state=5).fit(X, y)
        expected = all_weights(estimator)
        partial_fit(estimator, X, y)
        estimator.fit(X, y)
        assert estimator.n_iter_ == len(estimator.loss_curve_) == SMALL["epochs"]
        for (w, b), (w0, b0) in zip(all_weights(estimator), expected):
            assert_array_equal(w, w0)
            assert_array_equal(b, b0)


# ---- training -----------------------------------------------------------------


class TestTraining:
    def test_loss_curve_records_every_epoch(self, kind, data):
        X, y = data
        estimator = make(kind, random_state=0).fit(X, y)
        curve = estimator.loss_curve_
        assert estimator.n_iter_ == len(curve) == SMALL["epochs"]
        assert curve[-1] < curve[0] / 2
        assert estimator.best_loss_ == min(curve)
        assert estimator.validation_loss_curve_ is None and estimator.validation_scores_ is None

    @pytest.mark.parametrize("shuffle", [True, False])
    def test_partial_fit_takes_the_epochs_fit_takes(self, kind, data, shuffle):
        X, y = data
        fitted = make(kind, epochs=3, shuffle=shuffle, random_state=11).fit(X, y)
        stepped = make(kind, shuffle=shuffle, random_state=11)
        for epoch in range(1, 4):
            partial_fit(stepped, X, y)
            assert stepped.n_iter_ == epoch
        assert stepped.loss_curve_ == fitted.loss_curve_
        assert_same_weights(fitted, stepped)

    def test_partial_fit_after_fit_is_one_more_epoch(self, kind, data):
        X, y = data
        continued = partial_fit(make(kind, random_state=2).fit(X, y), X, y)
        longer = make(kind, epochs=SMALL["epochs"] + 1, random_state=2).fit(X, y)
        assert continued.n_iter_ == SMALL["epochs"] + 1
        assert continued.loss_curve_ == longer.loss_curve_
        assert_same_weights(continued, longer)

    @pytest.mark.parametrize(
        "hidden, layers",
        [
            ((), [(4, 1, "linear")]),
            (5, [(4, 5, "tanh"), (5, 1, "linear")]),
            ((6, np.int64(3)), [(4, 6, "tanh"), (6, 3, "tanh"), (3, 1, "linear")]),
        ],
    )
    def test_hidden_layer_sizes_build_the_network(self, regression, hidden, layers):
        X, y = regression
        estimator = TarveloRegressor(hidden, "tanh", epochs=2, random_state=0).fit(X, y)
        built = [(layer.inputs, layer.outputs, layer.activation.label) for layer in estimator.network_.layers]
        assert built == layers

    def test_a_diverging_run_names_the_learning_rate(self, regression):
        X, y = regression
        estimator = TarveloRegressor((8,), learning_rate=1e300, epochs=5, random_state=0)
        with pytest.raises(tarvelo.TrainingDivergedError, match=r"epoch \d+: .*learning_rate=1e\+300"):
            estimator.fit(X, y)

    @pytest.mark.parametrize("progress", [True, False])
    def test_progress_bar_only_when_asked(self, regression, capsys, progress):
        X, y = regression
        make("regressor", epochs=3, progress=progress, random_state=0).fit(X, y)
        err = capsys.readouterr().err
        assert ("3/3" in err) is progress

    def test_works_in_a_pipeline_with_cross_validation(self):
        X, y = load_iris(return_X_y=True)
        model = make_pipeline(StandardScaler(), TarveloClassifier((8,), epochs=30, random_state=0))
        assert cross_val_score(model, X, y, cv=3).mean() > 0.85


# ---- hyperparameters ----------------------------------------------------------


@pytest.mark.parametrize(
    "name, value",
    [
        ("learning_rate", 0.0),
        ("learning_rate", -0.1),
        ("learning_rate", math.nan),
        ("learning_rate", math.inf),
        ("learning_rate", "0.1"),
        ("learning_rate", True),
        ("epochs", 0),
        ("epochs", 2.0),
        ("epochs", True),
        ("hidden_layer_sizes", (0,)),
        ("hidden_layer_sizes", (4, -1)),
        ("hidden_layer_sizes", (2.5,)),
        ("hidden_layer_sizes", None),
        ("hidden_layer_sizes", "abc"),
        ("activation", "softmax"),
        ("activation", 7),
        ("output_activation", "step"),
        ("validation_fraction", 0.0),
        ("validation_fraction", 1.0),
        ("validation_fraction", "0.2"),
        ("patience", 0),
        ("shuffle", "yes"),
        ("scale_inputs", 1),
        ("early_stopping", None),
        ("progress", "bar"),
    ],
)
def test_bad_hyperparameters_are_refused_by_fit_with_value_error(kind, data, name, value):
    estimator = make(kind)
    estimator.set_params(**{name: value})  # stored as given, checked in fit only
    assert estimator.get_params()[name] is value
    with pytest.raises(ValueError, match=name):
        estimator.fit(*data)
    with pytest.raises(ValueError, match=name):
        partial_fit(make(kind, **{name: value}), *data)


def test_scale_targets_must_be_a_flag(regression):
    with pytest.raises(ValueError, match="scale_targets"):
        TarveloRegressor(scale_targets="yes").fit(*regression)


def test_activations_by_enum_or_code_are_accepted(regression):
    X, y = regression
    estimator = TarveloRegressor((3,), tarvelo.TANH, output_activation=3, epochs=1).fit(X, y)
    assert [layer.activation for layer in estimator.network_.layers] == [tarvelo.TANH, tarvelo.LINEAR]


# ---- regressor: targets and inputs ----------------------------------------------


class TestRegressorScaling:
    def test_scaled_targets_make_the_fit_blind_to_their_units(self, regression):
        X, y = regression
        plain = TarveloRegressor(**SMALL, random_state=0).fit(X, y)
        shifted = TarveloRegressor(**SMALL, random_state=0).fit(X, 1000.0 + 100.0 * y)
        assert_allclose(shifted.target_mean_, [1000.0 + 100.0 * y.mean()])
        assert_allclose(shifted.target_scale_, [100.0 * y.std()])
        assert_allclose(shifted.loss_curve_, plain.loss_curve_, rtol=1e-9)
        assert_allclose(shifted.predict(X), 1000.0 + 100.0 * plain.predict(X), rtol=1e-9)

    def test_scaled_inputs_make_the_fit_blind_to_their_units(self, regression):
        X, y = regression
        plain = TarveloRegressor(**SMALL, random_state=0).fit(X, y)
        shifted = TarveloRegressor(**SMALL, random_state=0).fit(5.0 + 1000.0 * X, y)
        assert_allclose(shifted.predict(5.0 + 1000.0 * X), plain.predict(X), rtol=1e-9)

    def test_without_scaling_the_network_sees_the_data_as_it_is(self, regression):
        X, y = regression
        estimator = TarveloRegressor(
            **SMALL, learning_rate=1e-4, scale_inputs=False, scale_targets=False, random_state=0
        ).fit(X, y)
        assert estimator.input_mean_ is None and estimator.input_scale_ is None
        assert_array_equal(estimator.predict(X), estimator.network_.forward(X)[:, 0])

    def test_constant_columns_are_centred_not_divided(self, regression):
        X, _ = regression
        X = np.column_stack([X, np.full(len(X), 3.0)])
        y = np.full(len(X), 7.5)
        estimator = TarveloRegressor(**SMALL, random_state=0).fit(X, y)
        assert estimator.input_mean_[-1] == 3.0 and estimator.input_scale_[-1] == 1.0
        assert_array_equal(estimator.target_scale_, [1.0])
        assert_allclose(estimator.predict(X), 7.5, atol=0.5)

    @pytest.mark.parametrize(
        "shape, predicted", [((80,), (80,)), ((80, 1), (80, 1)), ((80, 2), (80, 2))]
    )
    def test_predictions_take_the_targets_shape(self, regression, shape, predicted):
        X, y = regression
        y = np.column_stack([y, -y])[:, : (shape[1] if len(shape) == 2 else 1)].reshape(shape)
        # Two outputs halve each one's gradient: a larger step.
        estimator = TarveloRegressor(**SMALL, learning_rate=0.003, random_state=0).fit(X, y)
        assert estimator.n_outputs_ == (shape[1] if len(shape) == 2 else 1)
        assert estimator.predict(X).shape == predicted
        assert estimator.score(X, y) > 0.8

    def test_partial_fit_refuses_another_number_of_targets(self, regression):
        X, y = regression
        estimator = TarveloRegressor(**SMALL).partial_fit(X, y)
        with pytest.raises(ValueError, match="2 target"):
            estimator.partial_fit(X, np.column_stack([y, y]))


# ---- classifier: labels and probabilities ------------------------------------


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["dog", "cat"]),
        np.array([10, -3, 7]),
        np.array([True, False]),
        np.array(["b", "a", "c"], dtype=object),
        np.array([4.0, 1.0, 2.0, 3.0]),
    ],
    ids=["strings", "ints", "booleans", "objects", "floats"],
)
def test_labels_of_any_kind(labels):
    X, index = make_blobs(n_samples=30 * len(labels), centers=len(labels), cluster_std=0.5, random_state=0)
    y = labels[index]
    estimator = TarveloClassifier((8,), epochs=60, random_state=0).fit(X, y)
    assert_array_equal(estimator.classes_, np.sort(labels))
    assert estimator.network_.output_size == (1 if len(labels) == 2 else len(labels))
    assert_array_equal(estimator.predict(X), y)
    probabilities = estimator.predict_proba(X)
    assert probabilities.shape == (len(X), len(labels))
    assert_allclose(probabilities.sum(axis=1), 1.0)
    assert probabilities.min() >= 0.0


def test_probabilities_follow_the_true_ones():
    # Trained on the mean squared error, the output estimates P(y | x).
    rng = np.random.RandomState(0)
    X = rng.uniform(-3, 3, size=(2000, 1))
    truth = lambda x: 1 / (1 + np.exp(-2 * x[:, 0]))  # noqa: E731
    y = rng.uniform(size=len(X)) < truth(X)
    estimator = TarveloClassifier((8,), "tanh", learning_rate=0.01, epochs=30, random_state=0).fit(X, y)
    grid = np.linspace(-2.5, 2.5, 11).reshape(-1, 1)
    assert_allclose(estimator.predict_proba(grid)[:, 1], truth(grid), atol=0.05)


@pytest.mark.parametrize(
    "output_activation, biases, expected",
    [
        ("linear", [2.0, 0.5, -1.0], [2 / 3, 1 / 3, 0.0]),  # clipped to [0, 1], then normalised
        ("linear", [-1.0, -2.0, 0.0], [1 / 3, 1 / 3, 1 / 3]),  # nothing left: uniform
        ("linear", [0.25], [0.75, 0.25]),
        ("linear", [1.5], [0.0, 1.0]),
        ("tanh", [math.atanh(0.5), math.atanh(-0.5), -40.0], [0.75, 0.25, 0.0]),  # (y + 1) / 2
        ("bipolar_sigmoid", [0.0], [0.5, 0.5]),
    ],
)
def test_outputs_become_probabilities(output_activation, biases, expected):
    X, index = make_blobs(n_samples=60, centers=max(len(biases), 2), random_state=0)
    estimator = TarveloClassifier((4,), output_activation=output_activation, epochs=1, random_state=0)
    estimator.fit(X, index)
    # Outputs fixed at the biases whatever the input.
    estimator.network_.set_weights(-1, np.zeros((len(biases), 4)), biases)
    probabilities = estimator.predict_proba(X[:3])
    assert_allclose(probabilities, [expected] * 3, atol=1e-15)
    assert_array_equal(estimator.predict(X[:3]), [np.argmax(expected)] * 3)
    with np.errstate(divide="ignore"):
        assert_array_equal(estimator.predict_log_proba(X[:3]), np.log(probabilities))


@pytest.mark.parametrize(
    "calls, message",
    [
        ([{}], "classes must be passed"),
        ([{"classes": [0, 1, 2]}, {"classes": [0, 1]}], "differs"),
        ([{"classes": [0, 1]}], r"not in classes_ .*\[2\]"),
        ([{"classes": ["a", "b", "c"]}], r"not in classes_ .*\[0, 1, 2\]"),
        ([{"classes": [1]}], "at least 2 classes"),
    ],
    ids=["no classes first", "other classes later", "unknown label", "numbers for strings", "one class"],
)
def test_classifier_partial_fit_refusals(three_blobs, calls, message):
    X, y = three_blobs
    estimator = TarveloClassifier(**SMALL)
    with pytest.raises(ValueError, match=message):
        for arguments in calls:
            estimator.partial_fit(X, y, **arguments)


def test_partial_fit_batches_need_not_hold_every_class(three_blobs):
    X, y = three_blobs
    estimator = TarveloClassifier(**SMALL, random_state=0)
    estimator.partial_fit(X[y == 0], y[y == 0], classes=[0, 1, 2])
    estimator.partial_fit(X[y != 0], y[y != 0])
    assert_array_equal(estimator.classes_, [0, 1, 2])
    assert estimator.predict_proba(X).shape == (len(X), 3)


# ---- early stopping -----------------------------------------------------------


@pytest.mark.parametrize(
    "kind, params",
    [
        ("regressor", {"hidden_layer_sizes": (64,), "learning_rate": 0.01}),
        ("classifier", {"hidden_layer_sizes": (64,), "learning_rate": 0.1}),
    ],
)
def test_early_stopping_keeps_the_best_epochs_weights(kind, params):
    if kind == "regressor":
        X, y = make_regression(n_samples=60, n_features=5, noise=30.0, random_state=0)
    else:
        X, y = make_blobs(n_samples=120, centers=3, cluster_std=3.0, random_state=0)
    stopped = make(kind, **params, epochs=200, early_stopping=True, patience=3, random_state=0).fit(X, y)
    best = stopped.best_epoch_
    assert stopped.n_iter_ == best + 3 < 200
    curve = stopped.validation_loss_curve_
    assert len(curve) == len(stopped.validation_scores_) == len(stopped.loss_curve_) == stopped.n_iter_
    assert stopped.best_validation_loss_ == min(curve) == curve[best - 1]
    # The same run cut at the best epoch ends with the weights kept.
    cut = make(kind, **params, epochs=best, early_stopping=True, patience=200, random_state=0).fit(X, y)
    assert cut.validation_loss_curve_ == curve[:best]
    assert_same_weights(stopped, cut)


def test_early_stopping_with_a_class_too_rare_to_stratify():
    X, y = make_blobs(n_samples=41, centers=2, random_state=0)
    y[0] = 2  # a single member
    estimator = TarveloClassifier(**SMALL, early_stopping=True, validation_fraction=0.2, random_state=0)
    estimator.fit(X, y)
    assert_array_equal(estimator.classes_, [0, 1, 2])
    assert all(0.0 <= score <= 1.0 for score in estimator.validation_scores_)


@pytest.mark.parametrize("early_stopping", [False, True])
def test_plot_history_draws_a_fitted_estimators_curves(kind, data, early_stopping):
    pytest.importorskip("matplotlib")
    X, y = data
    estimator = make(kind, early_stopping=early_stopping, patience=3, random_state=0).fit(X, y)
    figure = tarvelo.plot_history(estimator)
    axes = figure.axes[0]
    lines = {line.get_label(): np.asarray(line.get_ydata()).tolist() for line in axes.get_lines()}
    assert lines["training"] == estimator.loss_curve_
    if not early_stopping:
        assert list(lines) == ["training"] and len(figure.axes) == 1
        return
    assert lines["validation"] == estimator.validation_loss_curve_
    (kept,) = [line for label, line in zip(lines, axes.get_lines()) if label.startswith("kept")]
    assert np.asarray(kept.get_xdata()).tolist() == [estimator.best_epoch_] * 2
    (scores,) = figure.axes[1].get_lines()
    assert scores.get_label() == ("validation R²" if kind == "regressor" else "validation accuracy")
    assert scores.get_ydata().tolist() == estimator.validation_scores_
    assert [text.get_text() for text in axes.get_legend().get_texts()][-1] == scores.get_label()


def test_plot_history_refuses_an_unfitted_estimator(kind, tmp_path):
    pytest.importorskip("matplotlib")
    with pytest.raises(tarvelo.InvalidArgumentError, match=r"has no loss_curve_: fit it first"):
        tarvelo.plot_history(make(kind), tmp_path / "curve.png")
    with pytest.raises(tarvelo.ArgumentTypeError, match="fitted tarvelo.sklearn estimator, not object"):
        tarvelo.plot_history(object())
    assert list(tmp_path.iterdir()) == []


def test_partial_fit_holds_no_rows_out(regression):
    X, y = regression
    estimator = TarveloRegressor(**SMALL, early_stopping=True).partial_fit(X, y)
    assert estimator.validation_loss_curve_ is None and estimator.best_epoch_ is None


# ---- the bits of earlier versions ------------------------------------------------

# The digests of estimator_runs.run for every run of its table: weights,
# curves, counters, the row-order random state and, for a run that
# diverges, the error and what it leaves behind. Every run that trains to
# the end gives the digest it gave when the estimators ran a training
# loop of their own beside Network.fit. The runs that diverge stop one
# epoch sooner now: that loop checked only the error, so it ran one more
# epoch on weights that were no longer finite (and with early stopping
# failed in R² on NaN outputs); Network.fit checks the weights too.
RUN_DIGESTS = {
    'classifier': '51911cdd61ce879eb7ec0036',
    'classifier binary': '701e5888676651ec5102de1a',
    'classifier diverges': 'bf69493128ca72ab57b1c42d',
    'classifier diverges with early stopping': '4852e529f684a22d9adcdc13',
    'classifier early stopping': 'cbb974b14cbf7e211897405f',
    'classifier early stopping binary': '96d66a5eb9891d6a905001a7',
    'classifier early stopping unstratified': 'a3b4a498236c8f413a5c7898',
    'classifier fit then partial_fit': '658451310d1ecf0259cbbf6f',
    'classifier partial_fit': '1feb0b2c884a807a83fafb77',
    'classifier tanh outputs': 'adb1270443457b77d06515e0',
    'classifier unshuffled unscaled': 'faf1e02d083d28217bf4c4b3',
    'regressor': 'f5c49a2718250ed236299afd',
    'regressor diverges': '8b31df5b1b5fba4ca8f9ce91',
    'regressor diverges in partial_fit': 'd21e5b0ba1c8df98a5bc6e97',
    'regressor diverges relu 1e305': '879f3fb20e2c4b3dc12eddc4',
    'regressor diverges relu 1e308': '5c46baaecd8bf731e2adefd0',
    'regressor diverges tanh': '9d50bb35aec656e36caa60ae',
    'regressor diverges with early stopping': '10eb85037dd66f509e4fab98',
    'regressor early stopping': '7d0ae75b9c58db45918ad95d',
    'regressor early stopping a third held out': '92acb68c28d1a2087fd05269',
    'regressor early stopping one row held out': '44b81521b63e0b9fe1d276a3',
    'regressor early stopping patience 1': '652dc0b953d62d27cc68dd88',
    'regressor early stopping runs out of epochs': 'eec5781a3f927cb924fa2bcf',
    'regressor early stopping then partial_fit': 'b80491a5300a1896f3a11fc7',
    'regressor early stopping two targets': 'ec9c36d47e616b318083fe34',
    'regressor early stopping unshuffled': 'a7bb8674d2d7236fe18ac78b',
    'regressor fit then partial_fit': '5b6df6cc19b374d2e7d8f5aa',
    'regressor fit twice': 'f5c49a2718250ed236299afd',
    'regressor no hidden layer': 'e0ec39732542fcc2bff4a806',
    'regressor partial_fit': '5ed3109960a3c3a67ffeb726',
    'regressor partial_fit then fit': 'f5c49a2718250ed236299afd',
    'regressor partial_fit unshuffled': '2fd7c9a84ca586480be9baa4',
    'regressor partial_fit with early stopping': '2cf6417d39afc4bbde454d69',
    'regressor random state instance': '846deaf3bf75b203242ce148',
    'regressor two layers tanh': 'd2af218154532b3010492597',
    'regressor two targets': '79606cc9b576029af12a8835',
    'regressor unscaled': 'ce0d7e405342b6fe3ed9aaad',
    'regressor unshuffled': '8f323a58ef7577fe6762e8d4',
}


@pytest.mark.parametrize("name", [name for name, *_ in estimator_runs.RUNS])
def test_every_run_gives_the_bits_it_always_gave(name):
    result = estimator_runs.run(name)
    assert result["digest"] == RUN_DIGESTS[name], result


# ---- copies -------------------------------------------------------------------


def test_a_pickled_estimator_predicts_and_trains_on_alike(kind, data):
    X, y = data
    original = make(kind, random_state=4).fit(X, y)
    restored = pickle.loads(pickle.dumps(original))
    assert restored.network_ is not original.network_
    assert_array_equal(restored.predict(X), original.predict(X))
    # The row order's random state travels too.
    for estimator in (original, restored):
        partial_fit(estimator, X, y)
    assert restored.loss_curve_ == original.loss_curve_
    assert_same_weights(original, restored)


def test_clones_and_copies(kind, data):
    X, y = data
    original = make(kind, random_state=4).fit(X, y)
    unfitted = clone(original)
    assert unfitted.get_params() == original.get_params()
    with pytest.raises(NotFittedError):
        unfitted.predict(X)
    duplicate = copy.deepcopy(original)
    original.network_.close()
    assert_array_equal(duplicate.predict(X), make(kind, random_state=4).fit(X, y).predict(X))


# ---- the comparison with scikit-learn's MLPs -------------------------------------


@pytest.fixture(scope="module")
def comparison():
    spec = importlib.util.spec_from_file_location("sklearn_comparison", COMPARISON_SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_regressor_matches_the_matched_mlp_on_diabetes(comparison):
    tarvelo_row, *mlp_rows = comparison.compare_diabetes()
    assert all(math.isfinite(score) for score in tarvelo_row.scores)
    for row in mlp_rows:
        assert tarvelo_row.mean >= row.mean, row.model


def test_classifier_reaches_95_percent_on_digits(comparison):
    (row,) = comparison.compare_digits(seeds=[0], with_mlp=False)
    assert row.scores[0] >= 0.95
