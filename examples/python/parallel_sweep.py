#!/usr/bin/env python3
"""Trains a grid of seeded Tarvelo networks on scikit-learn's diabetes data
three ways, a serial loop, a Dask cluster and joblib worker processes, and
checks that all three give the same bits: every epoch's error, every
prediction and every trained weight.

Two workloads: a sweep (hidden width x learning rate, one network each) and
an ensemble (one architecture from several weight seeds, predictions
averaged). Each task builds Network(seed=...), trains it with
fit(..., seed=...) and sends back its errors, its test predictions and the
trained network itself (networks travel by pickle). Prints a table and
where each way ran; exits with status 1 if any way differs from the serial
loop, so that it doubles as a test.

    pip install ./python          # or: export PYTHONPATH=python TARVELO_LIBRARY=...
    python3 examples/python/parallel_sweep.py
    python3 examples/python/parallel_sweep.py --scheduler tcp://scheduler:8786

Why the bits match: a seeded network draws its initial weights from a
generator of its own, not from the library's per-thread one, and fit's seed
fixes the order of the rows in every epoch; the library's arithmetic is
exact and the same on every CPU. Nothing depends on the thread, the process
or the machine a task lands on. (The shuffle comes from NumPy's seeded
generator, so give every worker the same NumPy version.)

A real cluster instead of the LocalCluster started here: run `dask-scheduler`
on one machine and `dask-worker tcp://scheduler:8786 --nworkers 2
--nthreads 1` on each of the others, with the Tarvelo wheel installed on
every one of them (`pip install tarvelo-VERSION-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl`: it
carries libtarvelo.so, so the workers need no TARVELO_LIBRARY), then pass
--scheduler tcp://scheduler:8786, i.e. Client("tcp://scheduler:8786"). Run as
a script, this file's functions travel to the workers by value; a program
that imports it as a module sends it first with client.upload_file().
"""

import argparse
import contextlib
import logging
import os
import socket
import sys
from pathlib import Path

import numpy as np

try:
    import tarvelo
except ImportError:
    # Run from a checkout without installing: the package in python/ and,
    # unless told otherwise, the Linux build. Both go into the environment
    # too, which the Dask and joblib worker processes inherit.
    REPOSITORY = Path(__file__).resolve().parents[2]
    PACKAGE_DIR = str(REPOSITORY / "python")
    sys.path.insert(0, PACKAGE_DIR)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [PACKAGE_DIR] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    os.environ.setdefault("TARVELO_LIBRARY", str(REPOSITORY / "build" / "linux" / "libtarvelo.so"))
    import tarvelo

SPLIT_SEED = 7
TEST_ROWS = 100


def load_data():
    """The diabetes data bundled with scikit-learn, split the same way every
    run: TEST_ROWS rows held out, features and target standardised with the
    training rows' statistics. Made once, in the calling process: the tasks
    get these very arrays."""
    from sklearn.datasets import load_diabetes

    features, target = load_diabetes(return_X_y=True)
    order = np.random.default_rng(SPLIT_SEED).permutation(len(target))
    test, train = np.sort(order[:TEST_ROWS]), np.sort(order[TEST_ROWS:])
    mean, spread = features[train].mean(axis=0), features[train].std(axis=0)
    level, scale = target[train].mean(), target[train].std()
    return {
        "train_x": (features[train] - mean) / spread,
        "train_y": (target[train] - level) / scale,
        "test_x": (features[test] - mean) / spread,
        "test_y": (target[test] - level) / scale,
    }


def sweep_tasks(widths, rates, epochs, seed=1):
    """One task per (hidden width, learning rate), all from the same weight
    and shuffle seed, so that only the hyperparameters differ."""
    return [
        {"width": width, "learning_rate": rate, "weight_seed": seed, "shuffle_seed": seed,
         "epochs": epochs}
        for width in widths for rate in rates
    ]


def ensemble_tasks(width, rate, epochs, members, first_seed=11):
    """One task per member: the same architecture from seeds first_seed,
    first_seed + 1, ... (weights and shuffles alike)."""
    return [
        {"width": width, "learning_rate": rate, "weight_seed": seed, "shuffle_seed": seed,
         "epochs": epochs}
        for seed in range(first_seed, first_seed + members)
    ]


def train(task, data):
    """One task, wherever it runs: a features-width(tanh)-1(linear) network
    from task["weight_seed"], trained by fit with task["shuffle_seed"].
    Returns plain values and the trained network (pickled on the way back),
    plus where it ran and which library that process loaded."""
    network = tarvelo.Network(seed=task["weight_seed"])
    network.add_dense(data["train_x"].shape[1], task["width"], "tanh")
    network.add_dense(task["width"], 1, "linear")
    history = network.fit(
        data["train_x"], data["train_y"], epochs=task["epochs"],
        learning_rate=task["learning_rate"], seed=task["shuffle_seed"], progress=False)
    return {
        "task": task,
        "errors": np.array(history.error),
        "predictions": network.forward(data["test_x"])[:, 0],
        "network": network,
        "host": socket.gethostname(),
        "pid": os.getpid(),
        "library": tarvelo.library_path(),
    }


def run_serial(tasks, data):
    return [train(task, data) for task in tasks]


def run_dask(tasks, data, client):
    """The tasks on a Dask cluster, results in task order. The data goes to
    every worker once; pure=False runs every task even when an identical
    one ran before on this client."""
    [shared] = client.scatter([data], broadcast=True)
    return client.gather(client.map(train, tasks, data=shared, pure=False))


def run_joblib(tasks, data, n_jobs=2):
    """The tasks in joblib's loky worker processes, results in task order."""
    from joblib import Parallel, delayed

    return Parallel(n_jobs=n_jobs, backend="loky")(delayed(train)(task, data) for task in tasks)


@contextlib.contextmanager
def dask_client(address=None, workers=2):
    """A Client of the scheduler at `address` or, without one, of a new
    LocalCluster of `workers` processes with one thread each, on loopback
    ports the system picks, without a dashboard. Its workers inherit this
    process's environment (TARVELO_LIBRARY, PYTHONPATH). Leaving the block
    closes the client and the local cluster with its worker processes.
    Yields (client, a description of the cluster)."""
    from distributed import Client, LocalCluster

    if address:
        with Client(address) as client:
            yield client, f"the cluster at {address}"
        return
    # Without a dashboard the scheduler still serves a few HTTP routes, by
    # default on port 8787: a port the system picks keeps clusters that run
    # side by side (or another program on 8787) from colliding.
    with LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        scheduler_port=0, dashboard_address=None, silence_logs=logging.ERROR,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
    ) as cluster, Client(cluster) as client:
        yield client, f"a LocalCluster at {cluster.scheduler_address}, {workers} workers x 1 thread"


def close_results(results):
    for result in results:
        result["network"].close()


def mean_squared_error(predictions, targets):
    return float(np.mean((predictions - targets) ** 2))


def ensemble_average(results):
    """The members' test predictions averaged, in member order."""
    return np.mean(np.stack([result["predictions"] for result in results]), axis=0)


def weights_of(network):
    return [array for index in range(len(network.layers)) for array in network.get_weights(index)]


def same_bits(a, b):
    """True when two float arrays have the same shape and the same bits
    (so 0.0 differs from -0.0 and a NaN equals itself)."""
    a, b = np.ascontiguousarray(a, dtype=np.float64), np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def differences(expected, actual):
    """What differs, bit for bit, between two lists of results of the same
    tasks: an empty list when nothing does."""
    if len(expected) != len(actual):
        return [f"{len(actual)} results instead of {len(expected)}"]
    found = []
    for index, (want, got) in enumerate(zip(expected, actual)):
        if want["task"] != got["task"]:
            found.append(f"result {index} is of task {got['task']}, expected {want['task']}")
            continue
        for key in ("errors", "predictions"):
            if not same_bits(want[key], got[key]):
                found.append(f"result {index}: {key} differ")
        want_layers, got_layers = want["network"].layers, got["network"].layers
        if want_layers != got_layers:
            found.append(f"result {index}: layers {got_layers}, expected {want_layers}")
            continue
        for part, (w, g) in enumerate(zip(weights_of(want["network"]), weights_of(got["network"]))):
            if not same_bits(w, g):
                layer, what = divmod(part, 2)
                found.append(f"result {index}: {('weights', 'biases')[what]} of layer {layer} differ")
    return found


def places(results):
    """Where a list of results ran, e.g. "node1 pid 41, node1 pid 42"."""
    return ", ".join(f"{host} pid {pid}" for host, pid in sorted({(r["host"], r["pid"]) for r in results}))


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def numbers(kind):
    def parse(text):
        try:
            values = [kind(item) for item in text.split(",")]
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected comma-separated numbers, got {text!r}") from None
        if not values or any(not 0 < value < float("inf") for value in values):
            raise argparse.ArgumentTypeError(f"expected positive numbers, got {text!r}")
        return values
    return parse


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--widths", type=numbers(int), default=[4, 8, 16],
                        help="hidden widths of the sweep, comma-separated")
    parser.add_argument("--rates", type=numbers(float), default=[0.003, 0.01, 0.03],
                        help="learning rates of the sweep, comma-separated")
    parser.add_argument("--epochs", type=positive_int, default=40)
    parser.add_argument("--members", type=positive_int, default=5, help="networks in the ensemble")
    parser.add_argument("--workers", type=positive_int, default=2,
                        help="Dask workers of the local cluster and joblib processes")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (tcp://host:8786) instead of a local cluster")
    arguments = parser.parse_args(argv)

    data = load_data()
    sweep = sweep_tasks(arguments.widths, arguments.rates, arguments.epochs)
    ensemble = ensemble_tasks(max(arguments.widths), min(arguments.rates), arguments.epochs,
                              arguments.members)
    tasks = sweep + ensemble
    print(f"tarvelo {tarvelo.__version__} ({tarvelo.library_path()})")
    print(f"diabetes: {len(data['train_y'])} training and {len(data['test_y'])} test rows, "
          f"{data['train_x'].shape[1]} features; {len(sweep)} sweep and {len(ensemble)} "
          f"ensemble networks, {arguments.epochs} epochs each")

    runs = {"serial": run_serial(tasks, data)}
    with dask_client(arguments.scheduler, arguments.workers) as (client, cluster):
        runs["dask"] = run_dask(tasks, data, client)
    runs["joblib"] = run_joblib(tasks, data, arguments.workers)
    serial = runs["serial"]

    print("\nsweep (weight and shuffle seed 1)")
    print(f"{'width':>5} {'rate':>7} {'train error':>12} {'test error':>11}")
    for result in serial[:len(sweep)]:
        task = result["task"]
        test_error = mean_squared_error(result["predictions"], data["test_y"])
        print(f"{task['width']:5d} {task['learning_rate']:7g} {result['errors'][-1]:12.6f} "
              f"{test_error:11.6f}")
    best = min(serial[:len(sweep)],
               key=lambda result: mean_squared_error(result["predictions"], data["test_y"]))
    print(f"best: width {best['task']['width']}, rate {best['task']['learning_rate']:g}")

    members = serial[len(sweep):]
    print(f"\nensemble (width {ensemble[0]['width']}, rate {ensemble[0]['learning_rate']:g})")
    print(f"{'seed':>5} {'train error':>12} {'test error':>11}")
    for result in members:
        print(f"{result['task']['weight_seed']:5d} {result['errors'][-1]:12.6f} "
              f"{mean_squared_error(result['predictions'], data['test_y']):11.6f}")
    print(f"{'mean of ' + str(len(members)):>18} "
          f"{mean_squared_error(ensemble_average(members), data['test_y']):11.6f}")

    print("\nwhere it ran")
    print(f"  serial  this process: {places(serial)}")
    print(f"  dask    {cluster}: {places(runs['dask'])}")
    print(f"  joblib  loky, {arguments.workers} processes: {places(runs['joblib'])}")

    status = 0
    print("\nbit for bit against the serial loop (errors, predictions, weights, ensemble mean)")
    for way in ("dask", "joblib"):
        found = differences(serial, runs[way])
        if not same_bits(ensemble_average(members), ensemble_average(runs[way][len(sweep):])):
            found.append("the ensemble's mean predictions differ")
        if found:
            status = 1
            print(f"  {way:7} DIFFERENT: " + "; ".join(found[:5]))
        else:
            print(f"  {way:7} identical, all {len(tasks)} networks")
    for results in runs.values():
        close_results(results)
    return status


if __name__ == "__main__":
    sys.exit(main())
