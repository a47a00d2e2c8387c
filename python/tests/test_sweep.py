"""examples/python/parallel_sweep.py: a sweep and an ensemble of seeded
networks give the same bits in a serial loop, on a Dask LocalCluster and in
joblib's worker processes, and the clusters leave no process behind."""

import copy
import os
import re
import subprocess
import sys
import time
import uuid
from pathlib import Path

import numpy as np
import psutil
import pytest

import tarvelo

REPOSITORY = Path(__file__).resolve().parents[2]
EXAMPLES = REPOSITORY / "examples" / "python"
EXAMPLE = EXAMPLES / "parallel_sweep.py"
# Worker processes unpickle the tasks' function by its module's name, so
# they need the example's folder on their path as much as the package's.
sys.path.insert(0, str(EXAMPLES))

import parallel_sweep  # noqa: E402

# distributed 2022.12 starts its client's event loop in a way tornado 6.2
# deprecates; nothing this test or the example can change.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

# Long enough for processes to end on a loaded two-core machine; the waits
# below return as soon as they have.
PROCESS_EXIT_DEADLINE = 120.0
MARKER_VARIABLE = "TARVELO_SWEEP_TEST_RUN"


def worker_environment():
    """The parent's environment plus what worker processes need to find
    the library and both modules, for the Dask and joblib runs."""
    paths = [str(REPOSITORY / "python"), str(EXAMPLES)] + [
        p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {"TARVELO_LIBRARY": tarvelo.library_path(), "PYTHONPATH": os.pathsep.join(paths)}


def still_running(processes):
    """The psutil.Process objects that have not ended within the deadline
    (a zombie has ended: only its parent's reaping is left)."""
    deadline = time.monotonic() + PROCESS_EXIT_DEADLINE
    while True:
        running = []
        for process in processes:
            try:
                if process.is_running() and process.status() != psutil.STATUS_ZOMBIE:
                    running.append(process)
            except psutil.NoSuchProcess:
                pass
        if not running or time.monotonic() > deadline:
            return running
        time.sleep(0.2)


def marked_processes(marker):
    found = []
    for process in psutil.process_iter():
        try:
            if process.environ().get(MARKER_VARIABLE) == marker:
                found.append(process)
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            pass
    return found


@pytest.fixture(scope="module")
def data():
    return parallel_sweep.load_data()


@pytest.fixture(scope="module")
def sweep():
    return parallel_sweep.sweep_tasks(widths=[3, 6], rates=[0.01, 0.03], epochs=8)


@pytest.fixture(scope="module")
def ensemble():
    return parallel_sweep.ensemble_tasks(width=6, rate=0.01, epochs=8, members=3)


@pytest.fixture(scope="module")
def tasks(sweep, ensemble):
    return sweep + ensemble


def _closing(results):
    yield results
    parallel_sweep.close_results(results)


@pytest.fixture(scope="module")
def serial(tasks, data):
    yield from _closing(parallel_sweep.run_serial(tasks, data))


@pytest.fixture(scope="module")
def dask_run(tasks, data):
    """The tasks on a LocalCluster of two single-threaded worker processes,
    with what the workers saw of the environment and their processes, which
    are gone once the cluster is closed."""
    with pytest.MonkeyPatch.context() as patch:
        for name, value in worker_environment().items():
            patch.setenv(name, value)
        with parallel_sweep.dask_client(workers=2) as (client, _):
            results = parallel_sweep.run_dask(tasks, data, client)
            library = client.run(os.environ.get, "TARVELO_LIBRARY")
            workers = [psutil.Process(pid) for pid in client.run(os.getpid).values()]
    yield {"results": results, "library": library, "workers": workers}
    parallel_sweep.close_results(results)


@pytest.fixture(scope="module")
def joblib_run(tasks, data):
    """The tasks in two loky worker processes, started afresh with the
    workers' environment and shut down afterwards: the reusable executor
    would otherwise keep them for minutes."""
    from joblib.externals.loky import get_reusable_executor

    with pytest.MonkeyPatch.context() as patch:
        for name, value in worker_environment().items():
            patch.setenv(name, value)
        get_reusable_executor(reuse=True).shutdown(wait=True)
        try:
            results = parallel_sweep.run_joblib(tasks, data, n_jobs=2)
            workers = [psutil.Process(pid) for pid in {result["pid"] for result in results}]
        finally:
            get_reusable_executor(reuse=True).shutdown(wait=True)
    yield {"results": results, "workers": workers}
    parallel_sweep.close_results(results)


@pytest.fixture(params=["dask", "joblib"])
def distributed_run(request):
    return request.param, request.getfixturevalue(f"{request.param}_run")


# ---- the serial loop --------------------------------------------------------


def test_the_serial_loop_gives_the_same_bits_again_after_other_networks(serial, tasks, data):
    # The library's per-thread generator has moved on since the first run;
    # seeded networks must not notice.
    with tarvelo.Network() as unrelated:
        unrelated.add_dense(5, 5, "relu")
    again = parallel_sweep.run_serial(tasks, data)
    try:
        assert parallel_sweep.differences(serial, again) == []
    finally:
        parallel_sweep.close_results(again)


def test_each_task_trains_the_network_it_describes(serial, tasks, data):
    for task, result in zip(tasks, serial):
        assert result["task"] == task
        assert result["network"].layers == (
            tarvelo.Layer(data["train_x"].shape[1], task["width"], tarvelo.Activation.TANH),
            tarvelo.Layer(task["width"], 1, tarvelo.Activation.LINEAR),
        )
        assert result["errors"].shape == (task["epochs"],)
        assert np.all(np.isfinite(result["errors"]))
        assert result["predictions"].shape == data["test_y"].shape
        # Training moved the weights away from the seed's.
        with tarvelo.Network(seed=task["weight_seed"]) as initial:
            initial.add_dense(data["train_x"].shape[1], task["width"], "tanh")
            assert not np.array_equal(initial.get_weights(0)[0], result["network"].get_weights(0)[0])


def test_seeds_and_hyperparameters_make_every_network_different(serial):
    # Otherwise agreement between the ways would prove little.
    predictions = [result["predictions"].tobytes() for result in serial]
    weights = [result["network"].get_weights(-1)[0].tobytes() for result in serial]
    assert len(set(predictions)) == len(serial)
    assert len(set(weights)) == len(serial)


def test_the_ensemble_averages_its_members_predictions(serial, sweep, ensemble):
    members = serial[len(sweep):]
    assert [m["task"]["weight_seed"] for m in members] == [11, 12, 13]
    average = parallel_sweep.ensemble_average(members)
    np.testing.assert_allclose(average, sum(m["predictions"] for m in members) / 3, rtol=1e-15)


# ---- Dask and joblib against the serial loop ---------------------------------


def _arrays(result):
    network = result["network"]
    weights = [array for i in range(len(network.layers)) for array in network.get_weights(i)]
    return [result["errors"], result["predictions"]] + weights


def test_dask_and_joblib_give_the_serial_loops_bits(distributed_run, serial, sweep):
    way, run = distributed_run
    results = run["results"]
    assert [result["task"] for result in results] == [result["task"] for result in serial]
    for want, got in zip(serial, results):
        for expected, actual in zip(_arrays(want), _arrays(got), strict=True):
            assert expected.shape == actual.shape
            assert np.array_equal(expected.view(np.uint64), actual.view(np.uint64)), want["task"]
    assert parallel_sweep.differences(serial, results) == []
    assert np.array_equal(
        parallel_sweep.ensemble_average(serial[len(sweep):]).view(np.uint64),
        parallel_sweep.ensemble_average(results[len(sweep):]).view(np.uint64),
    )


def test_the_tasks_ran_in_worker_processes_that_loaded_the_library(distributed_run):
    way, run = distributed_run
    pids = {result["pid"] for result in run["results"]}
    assert os.getpid() not in pids
    assert pids <= {worker.pid for worker in run["workers"]}
    assert {result["library"] for result in run["results"]} == {tarvelo.library_path()}
    if way == "dask":
        assert set(run["library"].values()) == {tarvelo.library_path()}


def test_returned_networks_compute_what_the_workers_computed(distributed_run, data):
    way, run = distributed_run
    for result in run["results"]:
        outputs = result["network"].forward(data["test_x"])[:, 0]
        assert parallel_sweep.same_bits(outputs, result["predictions"])


def test_the_worker_processes_are_gone_once_closed(distributed_run):
    way, run = distributed_run
    assert still_running(run["workers"]) == []


# ---- telling results apart ---------------------------------------------------


def _one_ulp_up(array, index=0):
    changed = array.copy()
    changed.flat[index] = np.nextafter(changed.flat[index], np.inf)
    return changed


def _changed_weight(result, layer, part):
    network = result["network"]
    arrays = list(network.get_weights(layer))
    arrays[part] = _one_ulp_up(arrays[part], index=arrays[part].size - 1)
    network.set_weights(layer, *arrays)


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda r: r.update(errors=_one_ulp_up(r["errors"], -1)), "result 0: errors differ"),
        (lambda r: r.update(errors=r["errors"][:-1]), "result 0: errors differ"),
        (lambda r: r.update(predictions=_one_ulp_up(r["predictions"], 5)),
         "result 0: predictions differ"),
        (lambda r: _changed_weight(r, 0, 0), "result 0: weights of layer 0 differ"),
        (lambda r: _changed_weight(r, 1, 1), "result 0: biases of layer 1 differ"),
        (lambda r: r.update(task={**r["task"], "weight_seed": 99}), "result 0 is of task"),
    ],
    ids=["last-error", "fewer-epochs", "one-prediction", "a-weight", "a-bias", "another-task"],
)
def test_any_changed_bit_is_reported(serial, change, expected):
    changed = {**serial[0], "network": copy.deepcopy(serial[0]["network"])}
    try:
        assert parallel_sweep.differences(serial[:1], [changed]) == []
        change(changed)
        found = parallel_sweep.differences(serial[:1], [changed])
        assert len(found) == 1 and found[0].startswith(expected), found
    finally:
        changed["network"].close()


def test_bit_comparison_tells_signed_zeros_apart_and_matches_nans():
    assert not parallel_sweep.same_bits(np.array([0.0, 1.0]), np.array([-0.0, 1.0]))
    assert parallel_sweep.same_bits(np.array([np.nan, 1.0]), np.array([np.nan, 1.0]))
    assert not parallel_sweep.same_bits(np.zeros(3), np.zeros((3, 1)))


def test_a_missing_result_is_reported(serial):
    assert parallel_sweep.differences(serial, serial[:-1]) == [
        f"{len(serial) - 1} results instead of {len(serial)}"]


# ---- the example as a program --------------------------------------------------


def test_the_example_runs_all_three_ways_and_leaves_no_process_behind(tmp_path):
    # Every process the run starts inherits the marker, so any still
    # running afterwards is found by it.
    marker = uuid.uuid4().hex
    environment = {**os.environ, "TARVELO_LIBRARY": tarvelo.library_path(), MARKER_VARIABLE: marker}
    environment.pop("PYTHONPATH", None)  # the example finds the checkout's package itself
    completed = subprocess.run(
        [sys.executable, str(EXAMPLE), "--widths", "3,5", "--rates", "0.01,0.03",
         "--epochs", "5", "--members", "2"],
        cwd=tmp_path, env=environment, capture_output=True, text=True,
        timeout=900,  # only against a hang: the run takes seconds
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
    out = completed.stdout
    assert f"({tarvelo.library_path()})" in out
    assert "4 sweep and 2 ensemble networks" in out
    ran = r": \S+ pid \d+(, \S+ pid \d+)?$"
    assert re.search(r"^  serial  this process" + ran, out, re.M), out
    assert re.search(r"^  dask    a LocalCluster at tcp://127\.0\.0\.1:\d+, 2 workers x 1 thread" + ran,
                     out, re.M), out
    assert re.search(r"^  joblib  loky, 2 processes" + ran, out, re.M), out
    assert re.search(r"^  dask    identical, all 6 networks$", out, re.M), out
    assert re.search(r"^  joblib  identical, all 6 networks$", out, re.M), out
    assert still_running(marked_processes(marker)) == []
