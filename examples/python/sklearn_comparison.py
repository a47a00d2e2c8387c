#!/usr/bin/env python3
"""Tarvelo's scikit-learn estimators beside scikit-learn's own MLPs, on two
data sets bundled with scikit-learn, with the test score and the time of
each fit.

diabetes: TarveloRegressor on the raw targets (25 to 346; it standardises
them itself) against MLPRegressor set up to take the nearest steps:
solver="sgd", batch_size=1, momentum=0, alpha=0, a constant
learning_rate_init = 2 * learning_rate (Tarvelo's per-sample gradient of
its mean squared error is 2 (y - t) / n_outputs, MLPRegressor's of its
squared error (y - t), for one output), the same hidden layers, ReLU, and
the same number of epochs (no early stop). The update rules agree (the
clipping aside) only for a network without hidden layers: with hidden
layers Tarvelo passes each gradient through the just-updated weights,
where the MLP's plain SGD does not (docs/api.md, NN_TrainOne).
MLPRegressor runs once on the raw targets and once on standardised ones
(TransformedTargetRegressor with StandardScaler), which is what TarveloRegressor's scale_targets does.

digits: TarveloClassifier (sigmoid outputs on one-hot targets, mean
squared error) against MLPClassifier with per-sample SGD of its own loss
(softmax and cross-entropy, so no step matches exactly; learning_rate_init
0.01), the same hidden layers and epochs.

MLP at batch_size=1 is scikit-learn's slowest mode, so the times of
those rows flatter Tarvelo. A third table therefore runs the MLPs as
scikit-learn users usually do (usual_mlp_rows: Adam on mini-batches of
200, default learning rate, alpha and stopping, up to 200 epochs, targets
standardised for diabetes): faster per fit than at batch_size=1 and the
honest measure of Tarvelo's speed lead; their scores are shown but not
checked.

All use the split train_test_split(test_size=0.25, random_state=0), with
the inputs standardised by a StandardScaler fitted on the training rows,
and every figure is the mean over --seeds runs (random_state 0, 1, ...).
Exits with status 1 unless TarveloRegressor's mean R² is at least that of
both MLPRegressor runs and every TarveloClassifier run reaches 0.95 test
accuracy.

    export PYTHONPATH=python TARVELO_LIBRARY=build/linux/libtarvelo.so   # or an installed wheel
    python3 examples/python/sklearn_comparison.py
"""

from __future__ import annotations

import argparse
import math
import os
import platform
import sys
import time
import warnings
from pathlib import Path
from typing import Callable, NamedTuple

import numpy as np
import sklearn
from sklearn.compose import TransformedTargetRegressor
from sklearn.datasets import load_diabetes, load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.preprocessing import StandardScaler

try:
    import tarvelo
    from tarvelo.sklearn import TarveloClassifier, TarveloRegressor
except ImportError:
    # Run from a checkout without installing: the package in python/ and,
    # unless told otherwise, the Linux build.
    REPOSITORY = Path(__file__).resolve().parents[2]
    sys.path.insert(0, str(REPOSITORY / "python"))
    os.environ.setdefault("TARVELO_LIBRARY", str(REPOSITORY / "build" / "linux" / "libtarvelo.so"))
    import tarvelo
    from tarvelo.sklearn import TarveloClassifier, TarveloRegressor

SPLIT_SEED = 0
TEST_SIZE = 0.25
MIN_DIGITS_ACCURACY = 0.95
# MLPClassifier's step on digits: its cross-entropy gradients are not
# Tarvelo's, so this is a usual value for it rather than a matched one.
MLP_CLASSIFIER_STEP = 0.01


class Row(NamedTuple):
    """One model's results over the seeds: test scores (NaN for a run that
    diverged) and the seconds each fit took."""

    model: str
    scores: list
    seconds: list

    @property
    def mean(self) -> float:
        return float(np.mean(self.scores))


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "unknown"


def split(X, y):
    """The fixed split, with inputs standardised on the training rows."""
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=TEST_SIZE, random_state=SPLIT_SEED
    )
    scaler = StandardScaler().fit(X_train)
    return scaler.transform(X_train), scaler.transform(X_test), y_train, y_test


def run(model: str, make: Callable[[int], object], data, seeds) -> Row:
    X_train, X_test, y_train, y_test = data
    scores, seconds = [], []
    for seed in seeds:
        estimator = make(seed)
        start = time.perf_counter()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                estimator.fit(X_train, y_train)
        except (ValueError, FloatingPointError):  # MLP refuses weights that went non-finite
            scores.append(math.nan)
        else:
            scores.append(estimator.score(X_test, y_test))
        seconds.append(time.perf_counter() - start)
    return Row(model, scores, seconds)


def matched_mlp_regressor(hidden, learning_rate, epochs, seed) -> MLPRegressor:
    """MLPRegressor taking TarveloRegressor's steps for one output."""
    return MLPRegressor(
        hidden, activation="relu", solver="sgd", batch_size=1, momentum=0.0, alpha=0.0,
        learning_rate="constant", learning_rate_init=2 * learning_rate, max_iter=epochs,
        n_iter_no_change=epochs, tol=0.0, shuffle=True, random_state=seed,
    )


def compare_diabetes(hidden=(32,), learning_rate=0.0003, epochs=50, seeds=range(5)) -> list:
    data = split(*load_diabetes(return_X_y=True))
    return [
        run("TarveloRegressor", lambda seed: TarveloRegressor(
            hidden, learning_rate=learning_rate, epochs=epochs, random_state=seed), data, seeds),
        run("MLPRegressor, raw targets", lambda seed: matched_mlp_regressor(
            hidden, learning_rate, epochs, seed), data, seeds),
        run("MLPRegressor, standardised targets", lambda seed: TransformedTargetRegressor(
            matched_mlp_regressor(hidden, learning_rate, epochs, seed),
            transformer=StandardScaler()), data, seeds),
    ]


def usual_mlp_rows(diabetes_hidden=(32,), digits_hidden=(100,), epochs=None, seeds=range(5)) -> list:
    """scikit-learn's MLPs as they are usually run: the default solver
    (Adam, learning_rate_init 0.001) on mini-batches (the default
    batch_size, min(200, rows)), the default alpha and stopping rule (tol
    1e-4 for 10 epochs), max_iter the default 200 unless `epochs` is
    given, and for diabetes the targets standardised. Not a matched
    comparison: another optimiser, another loss for digits."""
    max_iter = 200 if epochs is None else epochs
    diabetes = split(*load_diabetes(return_X_y=True))
    digits = split(*load_digits(return_X_y=True))
    return [
        run("MLPRegressor, Adam, standardised", lambda seed: TransformedTargetRegressor(
            MLPRegressor(diabetes_hidden, max_iter=max_iter, random_state=seed),
            transformer=StandardScaler()), diabetes, seeds),
        run("MLPClassifier, Adam", lambda seed: MLPClassifier(
            digits_hidden, max_iter=max_iter, random_state=seed), digits, seeds),
    ]


def compare_digits(hidden=(100,), learning_rate=0.1, epochs=30, seeds=range(5), with_mlp=True) -> list:
    data = split(*load_digits(return_X_y=True))
    rows = [run("TarveloClassifier", lambda seed: TarveloClassifier(
        hidden, learning_rate=learning_rate, epochs=epochs, random_state=seed), data, seeds)]
    if with_mlp:
        rows.append(run("MLPClassifier", lambda seed: MLPClassifier(
            hidden, activation="relu", solver="sgd", batch_size=1, momentum=0.0, alpha=0.0,
            learning_rate="constant", learning_rate_init=MLP_CLASSIFIER_STEP, max_iter=epochs,
            n_iter_no_change=epochs, tol=0.0, shuffle=True, random_state=seed), data, seeds))
    return rows


def print_table(title: str, metric: str, rows: list) -> None:
    print(f"\n{title}")
    header = f"{'model':<36} {metric + ' mean':>13} {'min':>8} {'max':>8} {'s/fit':>8}"
    print(header)
    print("-" * len(header))
    for row in rows:
        finite = [s for s in row.scores if math.isfinite(s)]
        low = f"{min(finite):8.4f}" if finite else f"{'-':>8}"
        high = f"{max(finite):8.4f}" if finite else f"{'-':>8}"
        diverged = len(row.scores) - len(finite)
        note = f"  ({diverged} diverged)" if diverged else ""
        print(f"{row.model:<36} {row.mean:13.4f} {low} {high} {np.mean(row.seconds):8.3f}{note}")


def sizes(text: str) -> tuple:
    try:
        widths = tuple(int(part) for part in text.split("-"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected widths like 32 or 64-32, got {text!r}") from None
    if not all(width >= 1 for width in widths):
        raise argparse.ArgumentTypeError(f"widths must be at least 1, got {text!r}")
    return widths


def positive(kind):
    def parse(text: str):
        value = kind(text)
        if not 0 < value < math.inf:
            raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
        return value
    return parse


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=positive(int), default=5, help="runs per model (default 5)")
    parser.add_argument("--diabetes-hidden", type=sizes, default=(32,), metavar="W[-W...]")
    parser.add_argument("--diabetes-learning-rate", type=positive(float), default=0.0003,
                        help="Tarvelo's step; MLPRegressor gets twice it (default 0.0003)")
    parser.add_argument("--diabetes-epochs", type=positive(int), default=50)
    parser.add_argument("--digits-hidden", type=sizes, default=(100,), metavar="W[-W...]")
    parser.add_argument("--digits-learning-rate", type=positive(float), default=0.1)
    parser.add_argument("--digits-epochs", type=positive(int), default=30)
    arguments = parser.parse_args()
    seeds = range(arguments.seeds)

    print(f"CPU: {cpu_model()} ({os.cpu_count()} logical cores)")
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, scikit-learn "
          f"{sklearn.__version__}, Tarvelo {tarvelo.__version__} ({tarvelo.library_path()})")
    print(f"split: train_test_split(test_size={TEST_SIZE}, random_state={SPLIT_SEED}), inputs "
          f"standardised on the training rows; means over random_state 0..{arguments.seeds - 1}")

    diabetes = compare_diabetes(arguments.diabetes_hidden, arguments.diabetes_learning_rate,
                                arguments.diabetes_epochs, seeds)
    print_table(
        f"diabetes, test R²: hidden {arguments.diabetes_hidden}, ReLU, {arguments.diabetes_epochs} "
        f"epochs of per-sample steps, Tarvelo learning_rate {arguments.diabetes_learning_rate} = "
        f"MLP learning_rate_init {2 * arguments.diabetes_learning_rate:g}", "R²", diabetes)
    digits = compare_digits(arguments.digits_hidden, arguments.digits_learning_rate,
                            arguments.digits_epochs, seeds)
    print_table(
        f"digits, test accuracy: hidden {arguments.digits_hidden}, ReLU, {arguments.digits_epochs} "
        f"epochs of per-sample steps, Tarvelo learning_rate {arguments.digits_learning_rate}, "
        f"MLP learning_rate_init {MLP_CLASSIFIER_STEP}", "accuracy", digits)

    usual = usual_mlp_rows(arguments.diabetes_hidden, arguments.digits_hidden, seeds=seeds)
    print_table(
        "scikit-learn's usual MLP runs (Adam, mini-batches of 200, up to 200 epochs, default "
        "stopping): diabetes R², digits accuracy", "score", usual)

    tarvelo_r2 = diabetes[0].mean
    best_mlp_r2 = max((row.mean for row in diabetes[1:] if math.isfinite(row.mean)), default=-math.inf)
    lowest_accuracy = min(digits[0].scores)
    failures = []
    if not tarvelo_r2 >= best_mlp_r2:
        failures.append(f"TarveloRegressor's mean R² {tarvelo_r2:.4f} is below MLPRegressor's {best_mlp_r2:.4f}")
    if not lowest_accuracy >= MIN_DIGITS_ACCURACY:
        failures.append(f"a TarveloClassifier run reached only {lowest_accuracy:.4f} on digits")
    print()
    for failure in failures:
        print(f"FAILED: {failure}")
    if not failures:
        print(f"OK: TarveloRegressor's R² {tarvelo_r2:.4f} >= MLPRegressor's best {best_mlp_r2:.4f}; "
              f"every TarveloClassifier run >= {MIN_DIGITS_ACCURACY} on digits")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
