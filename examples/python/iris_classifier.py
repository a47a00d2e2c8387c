#!/usr/bin/env python3
"""Classifies iris flowers with a Tarvelo network: 4 measurements in,
8 tanh units, 3 sigmoid outputs (one per species, trained on one-hot
targets). Uses the iris data bundled with scikit-learn, a fixed
stratified train/test split, prints the mean training error every few
epochs and the test accuracy, and pushes every epoch's error to the
training monitor. Exits with status 1 when the accuracy is below
--min-accuracy, so that it doubles as a smoke test.

    TARVELO_LIBRARY=build/linux/libtarvelo.so python3 examples/python/iris_classifier.py
"""

import argparse
import os
import sys
from pathlib import Path

import numpy as np
from sklearn.datasets import load_iris

REPOSITORY = Path(__file__).resolve().parents[2]
try:
    import tarvelo
except ImportError:
    # Run from a checkout: use the package in python/ and, unless told
    # otherwise, the Linux build.
    sys.path.insert(0, str(REPOSITORY / "python"))
    import tarvelo
if "TARVELO_LIBRARY" not in os.environ:
    built = REPOSITORY / "build" / "linux" / "libtarvelo.so"
    if built.exists():
        os.environ["TARVELO_LIBRARY"] = str(built)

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--epochs", type=int, default=300)
    parser.add_argument("--learning-rate", type=float, default=0.1)
    parser.add_argument("--report-every", type=int, default=25)
    parser.add_argument("--min-accuracy", type=float, default=0.9)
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
    train_targets = np.eye(species_count)[train_y]

    tarvelo.monitor.clear()
    tarvelo.monitor.set_max_points(max(arguments.epochs, 10))
    tarvelo.monitor.set_auto_scale(True)
    if arguments.show_monitor:
        tarvelo.monitor.show()

    print(f"iris: {len(train_x)} training and {len(test_x)} test flowers, "
          f"{species_count} species")
    shuffle = np.random.default_rng(SPLIT_SEED)
    with tarvelo.Network() as network:
        network.add_dense(4, 8, "tanh")
        network.add_dense(8, species_count, "sigmoid")
        for epoch in range(1, arguments.epochs + 1):
            order = shuffle.permutation(len(train_x))
            error = network.train_batch(train_x[order], train_targets[order],
                                        arguments.learning_rate)
            tarvelo.monitor.push(error)
            if epoch % arguments.report_every == 0 or epoch == 1:
                print(f"epoch {epoch:4d}  mean error {error:.6f}")
        predicted = network.forward(test_x).argmax(axis=1)

    accuracy = float(np.mean(predicted == test_y))
    print(f"test accuracy: {accuracy:.1%} ({int(np.sum(predicted == test_y))} of {len(test_y)})")
    if accuracy < arguments.min_accuracy:
        print(f"FAILED: accuracy below {arguments.min_accuracy:.0%}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
