"""Network.fit, its history and callbacks, divergence, the non-finite
opt-out, progress output and the picture of the curve."""

import math
import struct
import sys

import numpy as np
import pytest

import tarvelo
from tarvelo import EarlyStopping, Network, TrainingDivergedError

XOR_X = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]])
XOR_T = np.array([[0.0], [1.0], [1.0], [0.0]])


def _xor_network(**options):
    """A 2-6-1 network with the same starting weights whatever ran before
    on this thread (the library's generator would continue its sequence)."""
    network = Network(**options)
    network.add_dense(2, 6, "tanh")
    network.add_dense(6, 1, "sigmoid")
    rng = np.random.default_rng(2024)
    network.set_weights(0, rng.uniform(-1, 1, size=(6, 2)), np.zeros(6))
    network.set_weights(1, rng.uniform(-1, 1, size=(1, 6)), np.zeros(1))
    return network


@pytest.fixture
def twins():
    """Two XOR networks with the same weights."""
    with _xor_network() as first, _xor_network() as second:
        yield first, second


def _weights(network):
    return [array for index in range(len(network.layers)) for array in network.get_weights(index)]


def test_fit_learns_xor_and_records_every_epoch():
    with _xor_network() as network:
        history = network.fit(XOR_X, XOR_T, epochs=3000, learning_rate=0.5)
        assert history.epochs == 3000 and not history.stopped_early
        assert history.error[-1] < history.error[0] / 10
        assert np.array_equal(np.round(network.forward(XOR_X)), XOR_T)
        assert history.validation_error == [] and history.seconds > 0


@pytest.mark.parametrize("shuffle, seed", [(False, 0), (True, 0), (True, 12345)])
def test_fit_is_train_batch_over_the_documented_row_order(twins, shuffle, seed):
    fitted, by_hand = twins
    history = fitted.fit(XOR_X, XOR_T, epochs=25, learning_rate=0.4, shuffle=shuffle, seed=seed)
    rng = np.random.default_rng(seed)
    expected = []
    for _ in range(25):
        order = rng.permutation(4) if shuffle else np.arange(4)
        expected.append(by_hand.train_batch(XOR_X[order], XOR_T[order], 0.4))
    assert history.error == expected
    for ours, theirs in zip(_weights(fitted), _weights(by_hand)):
        assert np.array_equal(ours, theirs)


def test_the_same_seed_gives_the_same_bits_and_another_seed_other_bits(twins):
    first, second = twins
    with _xor_network() as third:
        a = first.fit(XOR_X, XOR_T, 40, 0.4, seed=7)
        b = second.fit(XOR_X, XOR_T, 40, 0.4, seed=7)
        c = third.fit(XOR_X, XOR_T, 40, 0.4, seed=8)
    assert a.error == b.error and a.error != c.error


def test_validation_error_is_the_mean_squared_error_after_each_epoch(twins, rng):
    fitted, _ = twins
    X_val = rng.uniform(size=(9, 2))
    T_val = rng.uniform(size=(9, 1))
    errors_after = []
    history = fitted.fit(
        XOR_X, XOR_T, 5, 0.4, validation=(X_val, T_val.ravel()),
        callbacks=[lambda net, record: errors_after.append(np.mean((net.forward(X_val) - T_val) ** 2))],
    )
    assert history.validation_error == pytest.approx(errors_after, rel=1e-14)


def test_callbacks_see_each_epoch_and_a_true_result_stops(twins):
    fitted, _ = twins
    seen = []

    def stop_after_three(network, record):
        seen.append(record)
        assert network is fitted
        return record.epoch == 3

    history = fitted.fit(XOR_X, XOR_T, 10, 0.4, callbacks=[stop_after_three])
    assert [record.epoch for record in seen] == [1, 2, 3]
    assert [record.error for record in seen] == history.error
    assert history.epochs == 3 and history.stopped_early


def test_a_callback_stopping_in_the_last_epoch_is_not_an_early_stop(twins):
    history = twins[0].fit(XOR_X, XOR_T, 4, 0.4, callbacks=[lambda net, record: True and record.epoch == 4])
    assert history.epochs == 4 and not history.stopped_early


def test_early_stopping_waits_patience_epochs_without_improvement(twins):
    stopper = EarlyStopping(patience=4)
    # A zero learning rate never improves: the first epoch is the best.
    history = twins[0].fit(XOR_X, XOR_T, 50, 0.0, shuffle=False, callbacks=[stopper])
    assert history.epochs == 5 and history.stopped_early
    assert stopper.best_epoch == 1 and stopper.best == history.error[0]
    # Used again, it starts afresh.
    history = twins[0].fit(XOR_X, XOR_T, 50, 0.0, shuffle=False, callbacks=[stopper])
    assert history.epochs == 5


def test_early_stopping_watches_the_validation_error_when_there_is_one(twins):
    stopper = EarlyStopping(patience=2, watch="validation")
    with pytest.raises(tarvelo.InvalidArgumentError, match="validation"):
        twins[0].fit(XOR_X, XOR_T, 5, 0.4, callbacks=[stopper])
    # Validating on targets the training moves away from stops it soon.
    history = twins[1].fit(XOR_X, XOR_T, 500, 0.4, validation=(XOR_X, 1.0 - XOR_T),
                           callbacks=[stopper])
    assert history.stopped_early and history.epochs < 500


def test_fit_pushes_each_epochs_error_to_the_monitor_when_asked(twins, monkeypatch):
    pushed = []
    monkeypatch.setattr(tarvelo.monitor, "push", pushed.append)
    twins[0].fit(XOR_X, XOR_T, 6, 0.4)
    assert pushed == []
    history = twins[1].fit(XOR_X, XOR_T, 6, 0.4, monitor=True)
    assert pushed == history.error


def _exploding_network(**options):
    network = Network(**options)
    network.add_dense(1, 1, "linear")
    network.set_weights(0, [[1.0]], [0.0])
    return network


def test_fit_stops_with_the_history_when_the_weights_overflow():
    # One step of 1e308 * 5 pushes the weight to -infinity.
    with _exploding_network() as network:
        with pytest.raises(TrainingDivergedError, match="epoch 1.*layer 0") as raised:
            network.fit([[1.0]], [[0.0]], 10, 1e308)
    assert raised.value.epoch == 1
    assert raised.value.history.epochs == 1


def test_train_batch_reports_a_batch_without_a_finite_error():
    # The library reports 0.0 when no sample's error is finite, which a
    # chart or a stopping rule would read as a perfect fit.
    with _exploding_network(check_finite=False) as network:
        network.train_batch([[1.0]], [[0.0]], 1e308)
        assert network.train_batch([[1.0]], [[0.0]], 0.1) == 0.0
        network.check_finite = True
        with pytest.raises(TrainingDivergedError, match="weights of layer 0"):
            network.train_batch([[1.0]], [[0.0]], 0.1)
        with pytest.raises(TrainingDivergedError, match="not finite"):
            network.train_one([1.0], [0.0], 0.1)


def test_train_batch_reports_outputs_whose_errors_overflow():
    with Network() as network:
        network.add_dense(1, 1, "linear")
        # Outputs of 1e210 are finite; their squared errors are not.
        network.set_weights(0, [[1e200]], [0.0])
        with pytest.raises(TrainingDivergedError, match="outputs overflow"):
            network.train_batch([[1e10]], [[0.0]], 0.0)


def test_a_perfect_fit_reports_zero_without_an_error():
    with Network() as network:
        network.add_dense(1, 1, "linear")
        network.set_weights(0, [[2.0]], [1.0])
        assert network.train_batch([[1.0], [2.0]], [3.0, 5.0], 0.1) == 0.0


def test_without_checks_nan_spreads_as_the_library_documents():
    with Network(check_finite=False) as network:
        network.add_dense(2, 1, "linear")
        network.train_batch([[1.0, 2.0], [np.nan, 0.0], [0.5, 0.5]], [0.0, 1.0, 2.0], 0.1)
        assert network.train_batch([[1.0, 2.0]], [0.0], 0.1) == 0.0
        assert math.isnan(network.forward([1.0, 2.0])[0])
        history = network.fit([[1.0, 2.0]], [0.0], 3, 0.1)
        assert history.error == [0.0, 0.0, 0.0]


def test_progress_false_or_a_pipe_print_nothing(twins, capsys):
    twins[0].fit(XOR_X, XOR_T, 20, 0.4, progress=False)
    twins[0].fit(XOR_X, XOR_T, 20, 0.4)  # stderr is no terminal here
    assert capsys.readouterr() == ("", "")


def test_progress_uses_tqdm_when_installed(twins, capsys):
    pytest.importorskip("tqdm")
    twins[0].fit(XOR_X, XOR_T, 20, 0.4, progress=True)
    err = capsys.readouterr().err
    assert "fit" in err and "20/20" in err and "error" in err


def test_progress_falls_back_to_a_plain_line_without_tqdm(twins, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import fails
    history = twins[0].fit(XOR_X, XOR_T, 20, 0.4, progress=True)
    lines = capsys.readouterr().err.splitlines()
    assert lines[0].startswith("fit: epoch 1/20  error ")
    assert lines[-1].startswith(f"fit: epoch 20/20  error {history.error[-1]:.3e}")


def _png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_plot_history_writes_a_png_of_the_curves(twins, tmp_path, rng):
    pytest.importorskip("matplotlib")
    history = twins[0].fit(XOR_X, XOR_T, 30, 0.4, validation=(XOR_X, XOR_T))
    path = tmp_path / "curve.png"
    assert tarvelo.plot_history(history, path) == str(path)
    assert _png_size(path) == (640, 400)
    tarvelo.plot_history([0.5, 0.25, 0.0, math.nan], tmp_path / "plain.png")
    assert _png_size(tmp_path / "plain.png") == (640, 400)
    with pytest.raises(tarvelo.InvalidArgumentError, match="no epoch"):
        tarvelo.plot_history(tarvelo.History(), tmp_path / "empty.png")


def test_plot_history_without_matplotlib_says_what_to_install(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    with pytest.raises(ImportError, match="python3-matplotlib"):
        tarvelo.plot_history([1.0], tmp_path / "none.png")
