"""How training stops and what it weighs: the divergence stop of
Network.fit and the estimators, tol/n_iter_no_change, sample_weight and
class_weight, coefs_/intercepts_, and partial_fit's first chunk."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
from numpy.testing import assert_array_equal
from sklearn.datasets import load_diabetes, make_blobs, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import r2_score
from sklearn.utils.class_weight import compute_sample_weight

import tarvelo
from tarvelo import Network, TrainingDivergedError, TrainingDivergedWarning
from tarvelo.sklearn import TarveloClassifier, TarveloRegressor


@pytest.fixture(scope="module")
def diabetes():
    return load_diabetes(return_X_y=True)


@pytest.fixture(scope="module")
def regression():
    X, y = make_regression(n_samples=60, n_features=3, noise=5.0, random_state=1)
    return X, y


@pytest.fixture(scope="module")
def blobs():
    X, y = make_blobs(n_samples=[40, 10, 20], n_features=2, random_state=3)
    return X, y


def _linear_unit(weight=0.5):
    network = Network()
    network.add_dense(1, 1, "linear")
    network.set_weights(0, [[weight]], [0.0])
    return network


def _jump_after_first_epoch(weight):
    """A callback that, after epoch 1, throws the weight to `weight`."""
    def callback(network, record):
        if record.epoch == 1:
            network.set_weights(0, [[weight]], [0.0])
    return callback


# ---- Network.fit's divergence stop ------------------------------------------


@pytest.mark.parametrize(
    "jump, reason",
    [
        (1e6, "times the best"),  # finite, but a million-fold error
        (1e200, "not finite"),  # outputs whose squared errors overflow
    ],
)
def test_fit_stops_on_divergence_and_puts_the_best_epoch_back(jump, reason):
    X, T = np.array([[1.0], [2.0]]), np.array([[0.3], [0.6]])
    with _linear_unit() as once:
        once.fit(X, T, 1, 0.01, seed=4)
        after_one_epoch = once.get_weights(0)
    with _linear_unit() as network:
        with pytest.warns(TrainingDivergedWarning, match=f"epoch 2: .*{reason}.*Lower the learning rate") as caught:
            history = network.fit(X, T, 10, 0.01, seed=4, callbacks=[_jump_after_first_epoch(jump)])
        warning = caught[0].message
        assert (warning.epoch, warning.best_epoch) == (2, 1)
        assert (history.diverged_epoch, history.restored_epoch, history.epochs) == (2, 1, 2)
        assert history.stopped_early
        for got, expected in zip(network.get_weights(0), after_one_epoch):
            assert_array_equal(got, expected)


def test_without_divergence_factor_fit_runs_on_or_raises():
    X, T = np.array([[1.0], [2.0]]), np.array([[0.3], [0.6]])
    with _linear_unit() as network, warnings.catch_warnings():
        warnings.simplefilter("error")
        history = network.fit(X, T, 4, 0.01, callbacks=[_jump_after_first_epoch(1e6)], divergence_factor=None)
        assert history.epochs == 4 and history.diverged_epoch is None
        with pytest.raises(TrainingDivergedError, match="epoch 2"):
            network.fit(X, T, 4, 0.01, callbacks=[_jump_after_first_epoch(1e200)], divergence_factor=None)


def test_a_first_epoch_that_overflows_still_raises():
    # Nothing to go back to.
    with _linear_unit(1.0) as network:
        with pytest.raises(TrainingDivergedError, match="epoch 1"):
            network.fit([[1.0]], [[0.0]], 5, 1e308)


@pytest.mark.parametrize("factor", [1.0, 0.5, -3, float("nan")])
def test_divergence_factor_must_exceed_one(factor):
    with _linear_unit() as network:
        with pytest.raises(tarvelo.InvalidArgumentError, match="divergence_factor"):
            network.fit([[1.0]], [[0.0]], 1, 0.1, divergence_factor=factor)


def test_the_regressor_warns_and_keeps_its_best_epoch_on_diabetes(diabetes):
    X, y = diabetes
    with pytest.warns(ConvergenceWarning, match="diverged.*lower learning_rate"):
        diverged = TarveloRegressor(learning_rate=0.01, epochs=50, random_state=0).fit(X, y)
    best_epoch = int(np.argmin(diverged.loss_curve_)) + 1
    assert diverged.n_iter_ < 50
    # The same run stopped by hand at its best epoch has the same weights.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        at_best = TarveloRegressor(learning_rate=0.01, epochs=best_epoch, random_state=0).fit(X, y)
    assert_array_equal(diverged.predict(X), at_best.predict(X))
    assert r2_score(y, diverged.predict(X)) >= r2_score(y, at_best.predict(X))


# ---- tol and n_iter_no_change -------------------------------------------------


def test_tol_stops_after_n_iter_no_change_epochs_without_improvement(regression):
    X, y = regression
    full = TarveloRegressor((8,), epochs=40, random_state=0).fit(X, y)
    # A tol no epoch can beat: the first epoch sets the best, the next
    # three fail to improve on it by tol.
    stopped = TarveloRegressor((8,), epochs=40, tol=1e9, n_iter_no_change=3, random_state=0).fit(X, y)
    assert stopped.n_iter_ == 4
    assert stopped.loss_curve_ == full.loss_curve_[:4]
    # tol=0 stops only when the loss stops falling; this run's keeps falling.
    falling = TarveloRegressor((8,), epochs=40, tol=0.0, random_state=0).fit(X, y)
    assert falling.loss_curve_ == full.loss_curve_


@pytest.mark.parametrize(
    "params, match",
    [({"tol": -1.0}, "tol"), ({"tol": "x"}, "tol"), ({"n_iter_no_change": 0}, "n_iter_no_change")],
)
def test_bad_stopping_parameters_are_refused(regression, params, match):
    with pytest.raises(ValueError, match=match):
        TarveloRegressor(epochs=1, **params).fit(*regression)


# ---- sample_weight and class_weight -------------------------------------------


def test_sample_weight_scales_each_rows_learning_rate(regression):
    X, y = regression
    weights = np.random.default_rng(5).uniform(0.0, 2.0, len(y))
    model = TarveloRegressor((4,), "tanh", epochs=3, shuffle=False, random_state=2)
    model.fit(X, y, sample_weight=weights)
    # The same steps by hand, from the same seeded start and scaling:
    # NN_TrainOne row by row at learning_rate * w.
    seeded = TarveloRegressor((4,), "tanh", random_state=2)
    seeded._start(X, y, seeded._checked_params(), None)
    network = seeded.network_
    inputs, targets = seeded._scaled_inputs(X), seeded._targets(y)
    for _ in range(3):
        for x, t, w in zip(inputs, targets, weights):
            network.train_one(x, t, 0.001 * w)
    for layer in range(2):
        for got, expected in zip(model.network_.get_weights(layer), network.get_weights(layer)):
            assert_array_equal(got, expected)


def test_weight_zero_leaves_a_row_out_and_ones_change_nothing(regression):
    X, y = regression
    kept = np.arange(len(y)) % 3 != 0

    def fitted(*args, **kwargs):
        return TarveloRegressor((6,), epochs=5, random_state=3).fit(*args, **kwargs)

    plain = fitted(X, y)
    assert_array_equal(fitted(X, y, sample_weight=np.ones(len(y))).predict(X), plain.predict(X))
    # A row of weight 0 is as good as absent: no step, no part in the
    # scaling or the row orders.
    zeroed = fitted(X, y, sample_weight=kept.astype(float))
    assert_array_equal(zeroed.predict(X), fitted(X[kept], y[kept]).predict(X))
    assert not np.array_equal(zeroed.predict(X), plain.predict(X))


@pytest.mark.parametrize("class_weight", ["balanced", {0: 1.0, 1: 4.0, 2: 2.0}])
def test_class_weight_is_sample_weight_by_class(blobs, class_weight):
    X, y = blobs
    by_class = TarveloClassifier((5,), epochs=4, class_weight=class_weight, random_state=1).fit(X, y)
    by_row = TarveloClassifier((5,), epochs=4, random_state=1).fit(
        X, y, sample_weight=compute_sample_weight(class_weight, y)
    )
    assert_array_equal(by_class.predict_proba(X), by_row.predict_proba(X))


@pytest.mark.parametrize(
    "sample_weight, match",
    [(-np.ones(70), ">= 0"), (np.zeros(70), "weight > 0"), (np.ones(3), "")],
)
def test_bad_sample_weights_are_refused(blobs, sample_weight, match):
    with pytest.raises(ValueError, match=match):
        TarveloClassifier(epochs=1).fit(*blobs, sample_weight=sample_weight)


def test_balanced_class_weight_needs_fit(blobs):
    X, y = blobs
    with pytest.raises(ValueError, match="balanced"):
        TarveloClassifier(class_weight="balanced").partial_fit(X, y, classes=[0, 1, 2])


# ---- coefs_ and intercepts_ ---------------------------------------------------


def test_coefs_and_intercepts_compute_predict_as_scikit_learns_mlp_does(regression):
    X, y = regression
    model = TarveloRegressor((7, 4), "relu", epochs=3, random_state=0).fit(X, y)
    assert [c.shape for c in model.coefs_] == [(3, 7), (7, 4), (4, 1)]
    assert [b.shape for b in model.intercepts_] == [(7,), (4,), (1,)]
    a = model._scaled_inputs(X)
    for k, (W, b) in enumerate(zip(model.coefs_, model.intercepts_)):
        a = a @ W + b
        if k < 2:
            a = np.maximum(a, 0.0)
    predicted = a.ravel() * model.target_scale_ + model.target_mean_
    np.testing.assert_allclose(predicted, model.predict(X), rtol=1e-12, atol=1e-9)


def test_unfitted_estimators_have_no_coefs():
    assert not hasattr(TarveloRegressor(), "coefs_")
    assert not hasattr(TarveloClassifier(), "intercepts_")


# ---- partial_fit's first chunk ------------------------------------------------


def test_partial_fit_warns_when_the_first_chunk_cannot_fix_the_scaling(diabetes):
    X, y = diabetes
    # Ordered by sex (column 1), the first two rows share it.
    order = np.argsort(X[:, 1], kind="stable")
    X, y = X[order], y[order]
    model = TarveloRegressor((8,), random_state=0)
    with pytest.warns(UserWarning, match=r"no spread in feature\(s\) \[1\]"):
        model.partial_fit(X[:2], y[:2])
    assert model.input_scale_[1] == 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for start in range(2, len(y), 2):
            model.partial_fit(X[start:start + 2], y[start:start + 2])
    assert model.n_iter_ == (len(y) + 1) // 2
    with pytest.warns(UserWarning, match="one row"):
        TarveloRegressor((8,), random_state=0).partial_fit(X[:1], y[:1])
    # A chunk that shows every feature's spread, or no scaling at all, is quiet.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TarveloRegressor((8,), random_state=0).partial_fit(X[::40], y[::40])
        TarveloRegressor((8,), scale_inputs=False, random_state=0).partial_fit(X[:1], y[:1])
