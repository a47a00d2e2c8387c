#!/usr/bin/env python3
"""Classifies iris flowers with a Tarvelo network: 4 measurements in,
8 tanh units, 3 sigmoid outputs (one per species, trained on one-hot
targets). Uses the iris data bundled with scikit-learn and a fixed
stratified train/test split, trains with Network.fit (validating on the
test flowers), prints the error every few epochs and the test accuracy,
and draws the training curve to a PNG when matplotlib is installed. Exits
with status 1 when the accuracy is below --min-accuracy, so that it doubles
as a smoke test.

    pip install ./python          # or: export PYTHONPATH=python TARVELO_LIBRARY=...
    python3 examples/python/iris_classifier.py --plot iris_training.png
"""

import argparse
import os
import sys
from pathlib import Path

import numpy as np
from sklearn.datasets import load_iris

try:
    import tarvelo
except ImportError:
    # Run from a checkout without installing: the package in python/ and,
    # unless told otherwise, the Linux build.
    REPOSITORY = Path(__file__).resolve().parents[2]
    sys.path.insert(0, str(REPOSITORY / "python"))
    os.environ.setdefault("TARVELO_LIBRARY", str(REPOSITORY / "build" / "linux" / "libtarvelo.so"))
    import tarvelo

SPLIT_SEED = 7
TEST_PER_SPECIES = 15


def split(features, labels, seed):
    """The same stratified split every run: TEST_PER_SPECIES flowers of each
    species for testing, the rest for training."""
    rng = np.random.default_rng(seed)
    train, test = [], []
    for species in np.unique(labels):
        members = rng.permutation(np.flatnonzero(labels == species))
        test.extend(members[:TEST_PER_SPECIES])
        train.extend(members[TEST_PER_SPECIES:])
    train, test = np.array(sorted(train)), np.array(sorted(test))
    return features[train], labels[train], features[test], labels[test]


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def positive_float(text):
    value = float(text)
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--epochs", type=positive_int, default=300)
    parser.add_argument("--learning-rate", type=positive_float, default=0.1)
    parser.add_argument("--report-every", type=positive_int, default=25,
                        help="print the errors every N epochs")
    parser.add_argument("--min-accuracy", type=float, default=0.9)
    parser.add_argument("--plot", metavar="PNG", help="draw the training curve to this file")
    parser.add_argument("--show-monitor", action="store_true",
                        help="open the monitor window (Windows) while training")
    arguments = parser.parse_args()

    iris = load_iris()
    train_x, train_y, test_x, test_y = split(iris.data, iris.target, SPLIT_SEED)
    # Standardise with the training set's statistics only.
    mean, spread = train_x.mean(axis=0), train_x.std(axis=0)
    train_x = (train_x - mean) / spread
    test_x = (test_x - mean) / spread
    species_count = len(iris.target_names)
    targets = np.eye(species_count)

    tarvelo.monitor.clear()
    tarvelo.monitor.set_max_points(max(arguments.epochs, 10))
    tarvelo.monitor.set_auto_scale(True)
    if arguments.show_monitor:
        tarvelo.monitor.show()

    print(f"tarvelo {tarvelo.__version__} ({tarvelo.library_path()})")
    print(f"iris: {len(train_x)} training and {len(test_x)} test flowers, "
          f"{species_count} species")

    def report(network, record):
        if record.epoch == 1 or record.epoch % arguments.report_every == 0:
            print(f"epoch {record.epoch:4d}  mean error {record.error:.6f}  "
                  f"test error {record.validation_error:.6f}")

    with tarvelo.Network() as network:
        network.add_dense(4, 8, "tanh")
        network.add_dense(8, species_count, "sigmoid")
        history = network.fit(
            train_x, targets[train_y], arguments.epochs, arguments.learning_rate,
            seed=SPLIT_SEED, validation=(test_x, targets[test_y]), callbacks=[report],
            monitor=True, progress=False,
        )
        predicted = network.forward(test_x).argmax(axis=1)

    accuracy = float(np.mean(predicted == test_y))
    print(f"test accuracy: {accuracy:.1%} ({int(np.sum(predicted == test_y))} of {len(test_y)})")
    if arguments.plot:
        try:
            print(f"training curve: {tarvelo.plot_history(history, arguments.plot, title='Iris')}")
        except ImportError as error:
            print(f"no training curve: {error}", file=sys.stderr)
    if accuracy < arguments.min_accuracy:
        print(f"FAILED: accuracy below {arguments.min_accuracy:.0%}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
