"""Copies and pickles of a Network are networks of their own: a new handle
with the same layers and weights, in this process or another."""

import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import tarvelo
from tarvelo import Network, UnknownHandleError

COPIERS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": lambda network: pickle.loads(pickle.dumps(network)),
}


@pytest.fixture
def trained(classifier, rng):
    """The 4-8-3 classifier moved off its initial weights."""
    classifier.train_batch(rng.normal(size=(20, 4)), rng.uniform(size=(20, 3)), 0.3)
    return classifier


@pytest.mark.parametrize("make_copy", COPIERS.values(), ids=COPIERS.keys())
def test_a_copy_is_an_independent_network_with_the_same_weights(trained, rng, make_copy):
    X = rng.normal(size=(6, 4))
    expected = trained.forward(X)
    duplicate = make_copy(trained)
    try:
        assert duplicate.handle != trained.handle
        assert duplicate.layers == trained.layers
        assert np.array_equal(duplicate.forward(X), expected)
        duplicate.train_batch(X, rng.uniform(size=(6, 3)), 0.5)
        assert not np.array_equal(duplicate.forward(X), expected)
        assert np.array_equal(trained.forward(X), expected)
        duplicate.close()
        # Closing the copy must not free the original's handle.
        assert np.array_equal(trained.forward(X), expected)
    finally:
        duplicate.close()


@pytest.mark.parametrize("make_copy", COPIERS.values(), ids=COPIERS.keys())
def test_a_copy_keeps_check_finite(make_copy):
    with Network(check_finite=False) as lenient:
        lenient.add_dense(1, 1, "linear")
        with make_copy(lenient) as duplicate:
            assert duplicate.check_finite is False
            assert np.isnan(duplicate.forward([np.nan])[0])


@pytest.mark.parametrize("make_copy", COPIERS.values(), ids=COPIERS.keys())
def test_a_closed_network_is_not_copied(trained, make_copy):
    trained.close()
    with pytest.raises(UnknownHandleError):
        make_copy(trained)


def _use_in_a_fresh_process(network, X):
    """Runs in a spawned process, which holds a network of its own first:
    the received network must neither answer with that one's weights nor
    free it."""
    resident = Network()
    resident.add_dense(4, 3, "linear")
    resident.set_weights(0, np.full((3, 4), 7.0), np.zeros(3))
    received = pickle.loads(network) if isinstance(network, bytes) else network
    outputs = received.forward(X)
    handles = (resident.handle, received.handle)
    received.close()
    return outputs, handles, resident.forward(np.ones(4))


def test_a_network_sent_to_another_process_is_rebuilt_there(trained, rng):
    X = rng.normal(size=(5, 4))
    context = multiprocessing.get_context("spawn")
    with context.Pool(1) as pool:
        outputs, (resident, received), resident_after = pool.apply(
            _use_in_a_fresh_process, (trained, X))
    assert np.array_equal(outputs, trained.forward(X))
    assert received != resident
    np.testing.assert_array_equal(resident_after, [28.0, 28.0, 28.0])


def test_a_pickle_of_another_format_is_refused(trained):
    rebuild, (cls, state) = trained.__reduce__()
    state["format_version"] = 99
    with pytest.raises(tarvelo.NotASavedNetworkError, match="99"):
        rebuild(cls, state)
