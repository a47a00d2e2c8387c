"""Network.fit, its history and callbacks, divergence, the non-finite
opt-out, progress output and the picture of the curve."""

import ctypes
import io
import math
import struct
import sys
import types

import numpy as np
import pytest

import tarvelo
from tarvelo import EarlyStopping, Network, TrainingDivergedError
from tarvelo._weight_bound import OUTPUT_REACH, WeightBound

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


# fit's seed, and the generator that gives the same row orders.
SEEDS = {
    "int 0": (lambda: 0, lambda: np.random.default_rng(0)),
    "int 12345": (lambda: 12345, lambda: np.random.default_rng(12345)),
    "Generator": (lambda: np.random.default_rng(9), lambda: np.random.default_rng(9)),
    "RandomState": (lambda: np.random.RandomState(3), lambda: np.random.RandomState(3)),
}


@pytest.mark.parametrize(
    "shuffle, seed_kind",
    [(False, "int 0"), (True, "int 0"), (True, "int 12345"), (True, "Generator"), (True, "RandomState")],
)
def test_fit_is_train_batch_over_the_documented_row_order(twins, shuffle, seed_kind):
    fitted, by_hand = twins
    make_seed, make_rng = SEEDS[seed_kind]
    history = fitted.fit(XOR_X, XOR_T, epochs=25, learning_rate=0.4, shuffle=shuffle, seed=make_seed())
    rng = make_rng()
    expected = []
    for _ in range(25):
        order = rng.permutation(4) if shuffle else np.arange(4)
        expected.append(by_hand.train_batch(XOR_X[order], XOR_T[order], 0.4))
    assert history.error == expected
    for ours, theirs in zip(_weights(fitted), _weights(by_hand)):
        assert np.array_equal(ours, theirs)


@pytest.mark.parametrize("seed_kind", ["Generator", "RandomState"])
def test_fits_sharing_a_generator_continue_its_row_orders(twins, seed_kind):
    make_seed, _ = SEEDS[seed_kind]
    shared = make_seed()
    in_parts = twins[0].fit(XOR_X, XOR_T, 7, 0.4, seed=shared).error
    in_parts += twins[0].fit(XOR_X, XOR_T, 5, 0.4, seed=shared).error
    assert twins[1].fit(XOR_X, XOR_T, 12, 0.4, seed=make_seed()).error == in_parts
    for ours, theirs in zip(_weights(twins[0]), _weights(twins[1])):
        assert np.array_equal(ours, theirs)


def test_the_same_seed_gives_the_same_bits_and_another_seed_other_bits(twins):
    first, second = twins
    with _xor_network() as third:
        a = first.fit(XOR_X, XOR_T, 40, 0.4, seed=7)
        b = second.fit(XOR_X, XOR_T, 40, 0.4, seed=7)
        c = third.fit(XOR_X, XOR_T, 40, 0.4, seed=8)
    assert a.error == b.error and a.error != c.error


def test_a_validation_callable_measures_after_each_epoch_and_early_stopping_watches_it(twins):
    fitted, by_hand = twins
    measured = iter([5.0, 4.0, 3.0, 3.5, 3.25, 3.0, 1.0])
    seen = []

    def validation(network):
        seen.append(network.forward(XOR_X))
        return next(measured)

    stopper = EarlyStopping(patience=3, restore_best=True)
    history = fitted.fit(XOR_X, XOR_T, 20, 0.4, shuffle=False, validation=validation, callbacks=[stopper])
    # Epoch 3's 3.0 stays the best: epochs 4 to 6 do not improve on it.
    assert history.validation_error == [5.0, 4.0, 3.0, 3.5, 3.25, 3.0]
    assert history.stopped_early and stopper.best_epoch == 3
    for epoch in range(1, 7):
        by_hand.train_batch(XOR_X, XOR_T, 0.4)
        assert np.array_equal(seen[epoch - 1], by_hand.forward(XOR_X))
        if epoch == 3:
            kept = by_hand.forward(XOR_X)
    assert np.array_equal(fitted.forward(XOR_X), kept)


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


def _perfect_network():
    """A linear unit that already fits y = 2x + 1 exactly: every epoch's
    error is 0.0, so no epoch improves on the first."""
    network = Network()
    network.add_dense(1, 1, "linear")
    network.set_weights(0, [[2.0]], [1.0])
    return network


def test_early_stopping_waits_patience_epochs_without_improvement():
    stopper = EarlyStopping(patience=4)
    with _perfect_network() as network:
        history = network.fit([[1.0], [2.0]], [3.0, 5.0], 50, 0.1, callbacks=[stopper])
        assert history.epochs == 5 and history.stopped_early
        assert stopper.best_epoch == 1 and stopper.best == history.error[0] == 0.0
        # Used again, it starts afresh.
        history = network.fit([[1.0], [2.0]], [3.0, 5.0], 50, 0.1, callbacks=[stopper])
        assert history.epochs == 5


def test_early_stopping_watches_the_validation_error_when_there_is_one(twins):
    stopper = EarlyStopping(patience=2, watch="validation")
    with pytest.raises(tarvelo.InvalidArgumentError, match="validation"):
        twins[0].fit(XOR_X, XOR_T, 5, 0.4, callbacks=[stopper])
    # Validating on targets the training moves away from stops it soon.
    history = twins[1].fit(XOR_X, XOR_T, 500, 0.4, validation=(XOR_X, 1.0 - XOR_T),
                           callbacks=[stopper])
    assert history.stopped_early and history.epochs < 500


# The outputs pass 0.3 and 0.7 on their way to XOR's 0 and 1, so the error
# on these targets falls, then rises: its lowest is at epoch 24.
PASSING_TARGETS = np.array([0.3, 0.7, 0.7, 0.3])


@pytest.mark.parametrize(
    "restore_best, patience, epochs, stop_at, stopped",
    [
        (True, 5, 400, None, True),      # stopped by the EarlyStopping itself
        (True, 1000, 60, None, False),   # ran to the last epoch
        (True, 1000, 400, 40, True),     # stopped by another callback
        (False, 5, 400, None, True),     # keeps the last weights
    ],
    ids=["stops", "ends", "other-stops", "no-restore"],
)
def test_restore_best_puts_back_the_weights_of_the_best_epoch(restore_best, patience, epochs,
                                                              stop_at, stopped):
    snapshots = {}

    def snapshot(network, record):
        snapshots[record.epoch] = _weights(network)
        return record.epoch == stop_at

    stopper = EarlyStopping(patience=patience, restore_best=restore_best)
    with _xor_network() as network:
        history = network.fit(XOR_X, XOR_T, epochs, 0.5, validation=(XOR_X, PASSING_TARGETS),
                              callbacks=[snapshot, stopper])
        assert history.stopped_early == stopped
        assert stopper.best_epoch == 24 < history.epochs
        kept = stopper.best_epoch if restore_best else history.epochs
        for ours, expected in zip(_weights(network), snapshots[kept]):
            assert np.array_equal(ours, expected)
        if restore_best:
            error = np.mean((network.forward(XOR_X).ravel() - PASSING_TARGETS) ** 2)
            assert error == pytest.approx(stopper.best, rel=1e-14)


def test_restore_best_restores_nothing_when_fit_raises():
    snapshots = {}

    def fail_at_forty(network, record):
        snapshots[record.epoch] = _weights(network)
        if record.epoch == 40:
            raise RuntimeError("stop")

    stopper = EarlyStopping(patience=1000, restore_best=True)
    with _xor_network() as network:
        with pytest.raises(RuntimeError):
            network.fit(XOR_X, XOR_T, 100, 0.5, validation=(XOR_X, PASSING_TARGETS),
                        callbacks=[stopper, fail_at_forty])
        for ours, expected in zip(_weights(network), snapshots[40]):
            assert np.array_equal(ours, expected)


@pytest.mark.parametrize(
    "rows, fraction, held_out",
    [(10, 0.3, 3), (10, 0.7, 7), (3, 0.5, 2), (40, 0.01, 1), (2, 0.5, 1)],
)
@pytest.mark.parametrize("shuffle, seed", [(True, 0), (True, 77), (False, 5)])
def test_validation_fraction_holds_out_the_rows_the_seed_picks(rng, rows, fraction, held_out,
                                                               shuffle, seed):
    X = rng.uniform(size=(rows, 2))
    T = rng.uniform(size=(rows, 1))
    with _xor_network() as fitted, _xor_network() as by_hand:
        history = fitted.fit(X, T, 6, 0.4, shuffle=shuffle, seed=seed, validation_fraction=fraction,
                             callbacks=[EarlyStopping(patience=100, watch="validation")])
        # The documented split: the first rows of one permutation, drawn
        # before the shuffles; the rest train in their original order.
        generator = np.random.default_rng(seed)
        order = generator.permutation(rows)
        held, kept = np.sort(order[:held_out]), np.sort(order[held_out:])
        errors, validation_errors = [], []
        for _ in range(6):
            visit = kept[generator.permutation(len(kept))] if shuffle else kept
            errors.append(by_hand.train_batch(X[visit], T[visit], 0.4))
            validation_errors.append(np.mean((by_hand.forward(X[held]) - T[held]) ** 2))
    assert history.error == errors
    assert history.validation_error == pytest.approx(validation_errors, rel=1e-14)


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
    assert raised.value.reason == "the weights of layer 0 are no longer finite"


# ---- fit's finiteness check against reading every weight back ----------------


def _twin_networks(layers, weights):
    """Two networks with the given layers and weights."""
    twins = []
    for _ in range(2):
        network = Network()
        for (inputs, outputs, activation), (W, b) in zip(layers, weights):
            network.add_dense(inputs, outputs, activation)
            network.set_weights(-1, W, b)
        twins.append(network)
    return twins


def _fit_reading_every_weight(network, X, T, epochs, rate, seed, callback=None):
    """fit's rows and refusals, with the weights read back after every
    epoch: (the epoch it stops in or None, why, the epoch errors)."""
    rng = np.random.default_rng(seed)
    errors = []
    for epoch in range(1, epochs + 1):
        order = rng.permutation(len(X))
        network.check_finite = False
        mean = network.train_batch(X[order], T[order], rate)
        network.check_finite = True
        errors.append(mean)
        if not math.isfinite(mean):
            return epoch, "summed error overflowed", errors
        for index in range(len(network.layers)):
            if not all(np.all(np.isfinite(array)) for array in network.get_weights(index)):
                return epoch, f"the weights of layer {index} are no longer finite", errors
        if mean == 0.0:
            with np.errstate(over="ignore", invalid="ignore"):
                if not np.all(np.isfinite((network.forward(X) - T) ** 2)):
                    return epoch, "outputs overflow", errors
        if callback is not None:
            callback(network, None)
    return None, None, errors


def _fit_outcome(network, X, T, epochs, rate, seed, callback=None):
    # Without the divergence stop, which would end these runs earlier
    # and put weights back, so that every epoch's finiteness check shows.
    try:
        history = network.fit(
            X, T, epochs, rate, seed=seed, callbacks=[callback] if callback else [], divergence_factor=None
        )
    except TrainingDivergedError as error:
        return error.epoch, str(error), error.history.error
    return None, None, history.error


def _random_run(rng):
    """A small network, data and a learning rate, drawn so that many runs
    overflow somewhere: in the first epoch or a later one, in the error or
    only in the weights, in the first layer or a deeper one."""
    widths = rng.integers(1, 5, size=rng.integers(2, 5))
    activations = rng.choice(["sigmoid", "relu", "tanh", "linear", "bipolar_sigmoid"], size=len(widths) - 1)
    layers = [(int(i), int(o), str(a)) for i, o, a in zip(widths[:-1], widths[1:], activations)]
    weights = [
        (rng.normal(size=(o, i)) * 10.0 ** rng.uniform(-2, 3), rng.normal(size=o)) for i, o, _ in layers
    ]
    rows = int(rng.integers(1, 6))
    X = rng.normal(size=(rows, layers[0][0])) * 10.0 ** rng.uniform(0, 160)
    T = rng.normal(size=(rows, layers[-1][1])) * 10.0 ** rng.uniform(0, 100)
    rate = 10.0 ** rng.uniform(-3, 308)
    return layers, weights, X, T, rate


def test_fit_refuses_in_the_epoch_and_with_the_words_of_a_check_of_every_weight():
    rng = np.random.default_rng(77)
    caught_by_the_weights_alone = 0
    for _ in range(400):
        layers, weights, X, T, rate = _random_run(rng)
        fitted, by_hand = _twin_networks(layers, weights)
        with fitted, by_hand:
            with np.errstate(all="ignore"):
                expected = _fit_reading_every_weight(by_hand, X, T, 6, rate, seed=5)
                epoch, message, errors = _fit_outcome(fitted, X, T, 6, rate, seed=5)
        expected_epoch, reason, expected_errors = expected
        assert epoch == expected_epoch, (layers, rate, message, reason)
        assert (message is None) == (reason is None) and (reason is None or reason in message)
        assert errors == expected_errors
        if reason and "weights" in reason and math.isfinite(errors[-1]) and errors[-1] != 0.0:
            caught_by_the_weights_alone += 1
    # Among them are runs that only a look at the weights can stop.
    assert caught_by_the_weights_alone >= 20


def _nan_weight_after_epoch(epoch, through_handle):
    """A callback that, after `epoch` epochs, makes one weight of the first
    layer NaN: through set_weights (check_finite off for the moment) or
    straight through the C export."""
    seen = []

    def callback(network, record):
        seen.append(None)
        if len(seen) != epoch:
            return False
        W, b = network.get_weights(0)
        W[1, 0] = np.nan
        if through_handle:
            pointer = ctypes.POINTER(ctypes.c_double)
            tarvelo._library.library().NN_SetWeights(
                network.handle, 0, W.ctypes.data_as(pointer), W.size, b.ctypes.data_as(pointer), b.size)
        else:
            network.check_finite = False
            network.set_weights(0, W, b)
            network.check_finite = True
        return False

    return callback


@pytest.mark.parametrize("through_handle", [False, True], ids=["set_weights", "the C export"])
def test_weights_a_callback_writes_are_read_back(through_handle):
    # The relu unit with the NaN weight gives 0 and learns nothing, so the
    # error stays finite: only a look at the weights finds the NaN.
    layers = [(1, 2, "relu"), (2, 1, "linear")]
    weights = [(np.array([[0.5], [0.7]]), np.zeros(2)), (np.array([[0.3, 0.2]]), np.zeros(1))]
    X, T = np.array([[1.0], [2.0]]), np.array([[1.0], [2.0]])
    fitted, by_hand = _twin_networks(layers, weights)
    with fitted, by_hand:
        expected = _fit_reading_every_weight(by_hand, X, T, 8, 0.01, 1, _nan_weight_after_epoch(3, False))
        epoch, message, errors = _fit_outcome(fitted, X, T, 8, 0.01, 1,
                                              _nan_weight_after_epoch(3, through_handle))
    assert expected[0] == epoch == 4 and expected[1] in message and errors == expected[2]
    assert math.isfinite(errors[-1]) and errors[-1] != 0.0


@pytest.mark.parametrize("draw", range(150))
def test_the_weight_bound_holds_the_weights_of_every_epoch_it_vouches_for(draw):
    rng = np.random.default_rng([31, draw])
    widths = rng.integers(1, 6, size=rng.integers(2, 5))
    activations = rng.choice(["sigmoid", "relu", "tanh", "linear", "bipolar_sigmoid"], size=len(widths) - 1)
    rows = int(rng.integers(1, 7))
    # Targets far from the outputs keep the deltas at the clip, so the
    # weights move about as far as the bound lets them.
    X = rng.normal(size=(rows, widths[0])) * 10.0 ** rng.uniform(-1, 3)
    T = rng.normal(size=(rows, widths[-1])) * 10.0 ** rng.uniform(0, 4)
    rate = 10.0 ** rng.uniform(-3, 1)
    with Network(check_finite=False) as network:
        for inputs, outputs, activation in zip(widths[:-1], widths[1:], activations):
            network.add_dense(int(inputs), int(outputs), str(activation))
        bound = WeightBound(network._layer_shapes(), X, T, rate)
        bound.anchor(network._weight_sizes(), network._weights_version)
        for _ in range(8):
            network.train_batch(X, T, rate)
            assert bound.vouches(network._weights_version)
            # Within the rounding of the library's sums, which the bound's
            # headroom below the largest double absorbs.
            for (weight, bias), (weight_bound, bias_bound) in zip(network._weight_sizes(), bound.sizes):
                assert weight <= weight_bound * (1 + 1e-12) and bias <= bias_bound * (1 + 1e-12)


def test_the_weight_bound_knows_how_far_every_activation_reaches():
    # An activation it does not know is read back after every epoch: safe,
    # but as slow as reading every weight back always was.
    assert set(OUTPUT_REACH) == set(tarvelo.Activation)


def test_the_weight_bound_is_tight_for_a_step_at_the_clip():
    # One linear layer, its outputs far below the targets: every delta is
    # -5, so each step moves the weight by exactly 5 * rate * x.
    with _exploding_network(check_finite=False) as network:
        bound = WeightBound(network._layer_shapes(), np.array([[2.0]] * 3), np.array([[1e6]] * 3), 0.25)
        bound.anchor(network._weight_sizes(), network._weights_version)
        network.train_batch([[2.0]] * 3, [[1e6]] * 3, 0.25)
        assert bound.vouches(network._weights_version)
        assert network._weight_sizes() == bound.sizes == [(1.0 + 3 * 5 * 0.25 * 2.0, 3 * 5 * 0.25)]
        # Another write than the epoch's own: no longer vouched for.
        network.set_weights(0, [[1.0]], [0.0])
        network.train_batch([[2.0]] * 3, [[1e6]] * 3, 0.25)
        assert not bound.vouches(network._weights_version) and bound.sizes is None


def test_fit_reads_the_weights_back_once_while_they_are_certainly_finite(monkeypatch):
    reads = []
    original = Network._weight_sizes
    monkeypatch.setattr(Network, "_weight_sizes", lambda network: reads.append(1) or original(network))
    with _xor_network() as network:
        network.fit(XOR_X, XOR_T, 500, 0.5, callbacks=[EarlyStopping(patience=1000, restore_best=True)])
    assert len(reads) == 1
    # A learning rate whose steps could overflow, although these do not:
    # read back after every epoch.
    reads.clear()
    with _exploding_network() as network:
        network.fit([[0.0]], [[0.0]], 5, 1e308)
    assert len(reads) == 5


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
            network.train_batch([[1e10]], [[0.0]], 1e-300)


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
    for name in ("tqdm", "tqdm.auto"):
        monkeypatch.setitem(sys.modules, name, None)  # import fails
    history = twins[0].fit(XOR_X, XOR_T, 20, 0.4, progress=True)
    lines = capsys.readouterr().err.splitlines()
    assert lines[0].startswith("fit: epoch 1/20  error ")
    assert lines[-1].startswith(f"fit: epoch 20/20  error {history.error[-1]:.3e}")


def test_the_bar_is_tqdm_auto_so_a_notebook_gets_its_widget(twins, monkeypatch):
    auto = pytest.importorskip("tqdm.auto")
    made = []

    class Recording(auto.tqdm):
        def __init__(self, *arguments, **options):
            made.append(options)
            super().__init__(*arguments, **options)

    monkeypatch.setattr(auto, "tqdm", Recording)
    twins[0].fit(XOR_X, XOR_T, 5, 0.4, progress=True)
    assert [options["total"] for options in made] == [5]


class _Terminal(io.StringIO):
    def isatty(self):
        return True


def _ipython_module(shell):
    module = types.ModuleType("IPython")
    module.get_ipython = lambda: shell
    return module


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "plain"])
@pytest.mark.parametrize(
    "terminal, shell, delay, shown",
    [
        (False, None, 0.0, False),        # a pipe or a log file
        (True, None, 0.0, True),          # a terminal
        (False, object(), 0.0, True),     # Jupyter: stderr is no terminal
        (True, object(), 0.0, True),      # IPython in a terminal
        (True, None, 3600.0, False),      # a run shorter than the delay
        (False, object(), 3600.0, False),
    ],
    ids=["pipe", "terminal", "jupyter", "ipython", "short-terminal", "short-jupyter"],
)
def test_the_default_progress_shows_where_someone_watches(twins, monkeypatch, with_tqdm, terminal,
                                                          shell, delay, shown):
    if with_tqdm:
        pytest.importorskip("tqdm.auto")
    else:
        for name in ("tqdm", "tqdm.auto"):
            monkeypatch.setitem(sys.modules, name, None)
    stream = _Terminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    # IPython imported as a library (no shell running) is not a session.
    monkeypatch.setitem(sys.modules, "IPython", _ipython_module(shell))
    monkeypatch.setattr(tarvelo.progress, "PROGRESS_DELAY", delay)
    twins[0].fit(XOR_X, XOR_T, 20, 0.4)
    assert ("20/20" in stream.getvalue()) == shown


def _png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_plot_history_writes_a_png_of_the_curves(twins, tmp_path, rng):
    pytest.importorskip("matplotlib")
    history = twins[0].fit(XOR_X, XOR_T, 30, 0.4, validation=(XOR_X, XOR_T))
    path = tmp_path / "curve.png"
    assert tarvelo.plot_history(history, path) == path
    assert _png_size(path) == (640, 400)
    tarvelo.plot_history([0.5, 0.25, 0.0, math.nan], tmp_path / "plain.png")
    assert _png_size(tmp_path / "plain.png") == (640, 400)
    with pytest.raises(tarvelo.InvalidArgumentError, match="no epoch"):
        tarvelo.plot_history(tarvelo.History(), tmp_path / "empty.png")


# suffix: what the file starts with, and what it holds
IMAGE_FORMATS = {
    ".png": (b"\x89PNG\r\n\x1a\n", b"IHDR"),
    ".svg": (b"<?xml", b"<svg"),
    ".pdf": (b"%PDF-", b"%%EOF"),
    ".eps": (b"%!PS-Adobe", b"EPSF"),
    ".SVG": (b"<?xml", b"<svg"),
    "": (b"\x89PNG\r\n\x1a\n", b"IHDR"),  # PNG, under exactly the name given
}


@pytest.mark.parametrize("kind", [str, "Path"])
@pytest.mark.parametrize("suffix", IMAGE_FORMATS)
def test_plot_history_writes_the_format_its_suffix_names(tmp_path, suffix, kind):
    pytest.importorskip("matplotlib")
    path = tmp_path / f"curve{suffix}"
    given = path if kind == "Path" else str(path)
    written = tarvelo.plot_history([0.5, 0.25, 0.125], given)
    assert written == given and type(written) is type(given)
    assert [entry.name for entry in tmp_path.iterdir()] == [path.name]
    start, inside = IMAGE_FORMATS[suffix]
    data = path.read_bytes()
    assert data.startswith(start) and inside in data


def test_plot_history_refuses_a_suffix_it_cannot_write(tmp_path):
    pytest.importorskip("matplotlib")
    with pytest.raises(tarvelo.InvalidArgumentError, match=r"\.xyz.*\.png.*\.svg"):
        tarvelo.plot_history([0.5], tmp_path / "curve.xyz")
    assert list(tmp_path.iterdir()) == []


def test_plot_history_without_a_path_returns_the_figure_and_leaves_pyplot_alone():
    pytest.importorskip("matplotlib")
    from matplotlib import pyplot
    from matplotlib.figure import Figure

    before = pyplot.get_fignums()
    figure = tarvelo.plot_history(tarvelo.History(error=[0.5, 0.25], validation_error=[0.6, 0.3]))
    assert isinstance(figure, Figure) and pyplot.get_fignums() == before
    (axes,) = figure.axes
    assert [line.get_label() for line in axes.get_lines()] == ["training", "validation"]
    assert axes.get_lines()[1].get_ydata().tolist() == [0.6, 0.3]
    image = io.BytesIO()
    figure.savefig(image, format="png")
    assert image.getvalue().startswith(b"\x89PNG")


def test_plot_history_draws_into_a_given_axes(tmp_path):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    figure = Figure(figsize=(8, 3))
    left, right = figure.subplots(1, 2)
    assert tarvelo.plot_history([0.5, 0.25, 0.125], ax=right, title="right") is figure
    assert [line.get_ydata().tolist() for line in right.get_lines()] == [[0.5, 0.25, 0.125]]
    assert right.get_title() == "right" and right.get_yscale() == "log"
    assert left.get_lines() == [] and figure.get_size_inches().tolist() == [8, 3]
    # With a path too, the given axes' figure is what is written.
    path = tmp_path / "both.svg"
    assert tarvelo.plot_history([1.0, 2.0], path, ax=left) == path
    assert path.read_bytes().startswith(b"<?xml") and len(left.get_lines()) == 1


def test_plot_history_without_matplotlib_says_what_to_install(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    with pytest.raises(ImportError, match="python3-matplotlib"):
        tarvelo.plot_history([1.0], tmp_path / "none.png")
