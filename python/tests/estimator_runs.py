"""A table of estimator runs and a digest of everything each leaves behind:
the weights, the curves and counters, the random state that orders the
next epoch's rows, and the error a diverging run raises together with the
state it leaves. test_sklearn.py holds their digests: for every run that
trains to the end, the one the estimators gave when they still ran a
training loop of their own beside Network.fit, so a change to how they
train that moves a single bit shows.

Run as a script, it prints every digest, and also one of the pickled bytes
of each fitted estimator and its network (bytes that depend on the
installed NumPy and scikit-learn, so no test pins them), to compare two
versions of the package on one machine:

    TARVELO_LIBRARY=build/linux/libtarvelo.so python3 python/tests/estimator_runs.py > after.json
"""

from __future__ import annotations

import hashlib
import json
import pickle
import sys
from pathlib import Path

import numpy as np

if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from sklearn.datasets import make_blobs, make_regression  # noqa: E402

from tarvelo.sklearn import TarveloClassifier, TarveloRegressor  # noqa: E402


def _datasets() -> dict:
    regression = make_regression(n_samples=60, n_features=4, noise=5.0, random_state=1)
    two_targets = make_regression(n_samples=50, n_features=3, n_targets=2, noise=2.0, random_state=2)
    three = make_blobs(n_samples=60, centers=3, cluster_std=2.0, random_state=0)
    two = make_blobs(n_samples=40, centers=2, cluster_std=3.0, random_state=3)
    rare_X, rare_y = make_blobs(n_samples=41, centers=2, random_state=0)
    rare_y = rare_y.copy()
    rare_y[0] = 2  # a class with one member: too rare to stratify
    tiny = make_regression(n_samples=4, n_features=2, random_state=4)
    return {
        "regression": regression,
        "two targets": two_targets,
        "three blobs": three,
        "two blobs": two,
        "rare class": (rare_X, rare_y),
        "four rows": tiny,
    }


SMALL = {"hidden_layer_sizes": (6,), "epochs": 12}
EARLY = {"early_stopping": True, "patience": 2}

# (name, estimator, data set, hyperparameters, calls). Calls are "fit",
# "partial_fit" (with classes for a classifier), run in order.
RUNS: list[tuple[str, str, str, dict, tuple[str, ...]]] = [
    ("regressor", "regressor", "regression", SMALL, ("fit",)),
    ("regressor unshuffled", "regressor", "regression", {**SMALL, "shuffle": False}, ("fit",)),
    ("regressor two layers tanh", "regressor", "regression",
     {"hidden_layer_sizes": (5, 3), "activation": "tanh", "epochs": 8}, ("fit",)),
    ("regressor no hidden layer", "regressor", "regression", {"hidden_layer_sizes": (), "epochs": 5}, ("fit",)),
    ("regressor unscaled", "regressor", "regression",
     {**SMALL, "scale_inputs": False, "scale_targets": False, "learning_rate": 1e-5}, ("fit",)),
    ("regressor two targets", "regressor", "two targets", SMALL, ("fit",)),
    ("regressor early stopping", "regressor", "regression", {**SMALL, **EARLY, "epochs": 60}, ("fit",)),
    ("regressor early stopping runs out of epochs", "regressor", "regression",
     {**SMALL, "early_stopping": True, "patience": 50}, ("fit",)),
    ("regressor early stopping patience 1", "regressor", "regression",
     {**SMALL, "early_stopping": True, "patience": 1, "learning_rate": 0.05, "epochs": 40}, ("fit",)),
    ("regressor early stopping a third held out", "regressor", "regression",
     {**SMALL, **EARLY, "validation_fraction": 0.3, "epochs": 40}, ("fit",)),
    ("regressor early stopping unshuffled", "regressor", "regression",
     {**SMALL, **EARLY, "shuffle": False, "epochs": 40}, ("fit",)),
    ("regressor early stopping one row held out", "regressor", "four rows",
     {**SMALL, **EARLY, "validation_fraction": 0.25}, ("fit",)),
    ("regressor early stopping two targets", "regressor", "two targets",
     {**SMALL, **EARLY, "epochs": 40}, ("fit",)),
    ("regressor partial_fit", "regressor", "regression", SMALL, ("partial_fit",) * 3),
    ("regressor partial_fit unshuffled", "regressor", "regression",
     {**SMALL, "shuffle": False}, ("partial_fit",) * 2),
    ("regressor partial_fit with early stopping", "regressor", "regression",
     {**SMALL, **EARLY}, ("partial_fit",) * 2),
    ("regressor fit then partial_fit", "regressor", "regression", SMALL, ("fit", "partial_fit", "partial_fit")),
    ("regressor early stopping then partial_fit", "regressor", "regression",
     {**SMALL, **EARLY, "epochs": 40}, ("fit", "partial_fit")),
    ("regressor fit twice", "regressor", "regression", SMALL, ("fit", "fit")),
    ("regressor partial_fit then fit", "regressor", "regression", SMALL, ("partial_fit", "fit")),
    ("regressor random state instance", "regressor", "regression",
     {**SMALL, "random_state": "instance"}, ("fit", "fit")),
    ("classifier", "classifier", "three blobs", SMALL, ("fit",)),
    ("classifier binary", "classifier", "two blobs", SMALL, ("fit",)),
    ("classifier tanh outputs", "classifier", "three blobs",
     {**SMALL, "output_activation": "tanh"}, ("fit",)),
    ("classifier early stopping", "classifier", "three blobs",
     {**SMALL, **EARLY, "epochs": 60, "learning_rate": 0.1}, ("fit",)),
    ("classifier early stopping binary", "classifier", "two blobs",
     {**SMALL, **EARLY, "epochs": 40, "validation_fraction": 0.25}, ("fit",)),
    ("classifier early stopping unstratified", "classifier", "rare class",
     {**SMALL, **EARLY, "validation_fraction": 0.2}, ("fit",)),
    ("classifier partial_fit", "classifier", "three blobs", SMALL, ("partial_fit",) * 3),
    ("classifier fit then partial_fit", "classifier", "two blobs", SMALL, ("fit", "partial_fit")),
    ("classifier unshuffled unscaled", "classifier", "three blobs",
     {**SMALL, "shuffle": False, "scale_inputs": False}, ("fit",)),
    # Learning rates that overflow: the error raised and the state left.
    ("regressor diverges", "regressor", "regression", {**SMALL, "learning_rate": 1e300}, ("fit",)),
    ("regressor diverges relu 1e305", "regressor", "regression", {**SMALL, "learning_rate": 1e305}, ("fit",)),
    ("regressor diverges relu 1e308", "regressor", "regression", {**SMALL, "learning_rate": 1e308}, ("fit",)),
    ("regressor diverges tanh", "regressor", "regression",
     {**SMALL, "activation": "tanh", "learning_rate": 1e307}, ("fit",)),
    ("regressor diverges with early stopping", "regressor", "regression",
     {**SMALL, **EARLY, "learning_rate": 1e300}, ("fit",)),
    ("regressor diverges in partial_fit", "regressor", "regression",
     {**SMALL, "learning_rate": 1e306}, ("partial_fit",) * 3),
    ("classifier diverges", "classifier", "three blobs",
     {**SMALL, "activation": "linear", "output_activation": "linear", "learning_rate": 1e306}, ("fit",)),
    ("classifier diverges with early stopping", "classifier", "three blobs",
     {**SMALL, **EARLY, "activation": "linear", "learning_rate": 1e300}, ("fit",)),
]


def _estimator(kind: str, params: dict):
    params = dict(params)
    if params.get("random_state") == "instance":
        params["random_state"] = np.random.RandomState(9)
    params.setdefault("random_state", 0)
    return (TarveloRegressor if kind == "regressor" else TarveloClassifier)(**params)


def _floats(values) -> list[str] | str | None:
    if values is None:
        return None
    if isinstance(values, float):
        return values.hex()
    return [float(value).hex() for value in values]


def _state(estimator) -> dict:
    """What a run leaves in the estimator, as text and digests."""
    found: dict = {}
    for name in ("loss_curve_", "validation_loss_curve_", "validation_scores_", "best_validation_loss_",
                 "best_loss_"):
        if hasattr(estimator, name):
            found[name] = _floats(getattr(estimator, name))
    for name in ("n_iter_", "best_epoch_"):
        if hasattr(estimator, name):
            found[name] = getattr(estimator, name)
    network = getattr(estimator, "network_", None)
    if network is not None:
        weights = hashlib.sha256()
        for index in range(len(network.layers)):
            for array in network.get_weights(index):
                weights.update(array.tobytes())
        found["weights"] = weights.hexdigest()
    rng = getattr(estimator, "_rng", None)
    if rng is not None:
        _, keys, position, gaussian, cached = rng.get_state()
        found["row order state"] = hashlib.sha256(keys.tobytes()).hexdigest()[:16] + f"/{position}"
    return found


def run(name: str, with_pickles: bool = False) -> dict:
    """The state after one run of RUNS, with its digest under "digest"."""
    _, kind, data_name, params, calls = next(run for run in RUNS if run[0] == name)
    X, y = _datasets()[data_name]
    estimator = _estimator(kind, params)
    result: dict = {}
    try:
        for call in calls:
            if call == "fit":
                estimator.fit(X, y)
            elif kind == "classifier":
                estimator.partial_fit(X, y, classes=np.unique(y))
            else:
                estimator.partial_fit(X, y)
    except Exception as error:  # the refusal is part of the result
        result["raised"] = f"{type(error).__name__}: {error}"
        result["raised epoch"] = getattr(error, "epoch", None)
    result.update(_state(estimator))
    text = json.dumps(result, sort_keys=True)
    result["digest"] = hashlib.sha256(text.encode()).hexdigest()[:24]
    if with_pickles and "raised" not in result:
        result["pickled estimator"] = hashlib.sha256(pickle.dumps(estimator)).hexdigest()
        result["pickled network"] = hashlib.sha256(pickle.dumps(estimator.network_)).hexdigest()
    return result


if __name__ == "__main__":
    json.dump({name: run(name, with_pickles=True) for name, *_ in RUNS}, sys.stdout, indent=1, sort_keys=True)
    print()
