"""Network.save and Network.load: the portable model file, the .npz
archive kept for older files, paths, file objects and refusals."""

from pathlib import Path

import numpy as np
import pytest

import tarvelo
from tarvelo import Network

DATA = Path(__file__).resolve().parent / "data"


def test_an_npz_file_written_before_the_portable_format_still_loads():
    # Written by the package's save() as it was before the portable format;
    # the exact weights (a -0.0 bias among them) and the outputs they give
    # must come back.
    with Network.load(DATA / "npz_format_1_3-4-2.npz") as restored:
        assert restored.layers == ((3, 4, tarvelo.TANH), (4, 2, tarvelo.SIGMOID))
        W0, b0 = restored.get_weights(0)
        W1, b1 = restored.get_weights(1)
        y = restored.forward([0.5, -1.0, 2.0])
    np.testing.assert_array_equal(W0, (np.arange(12.0).reshape(4, 3) - 5.5) / 8)
    assert b0.tolist() == [0.1, -0.2, 0.3, 0.0] and np.signbit(b0[3])
    np.testing.assert_array_equal(W1, [[0.25, -1.5, 2.0, 1e-3], [-0.125, 0.5, -0.75, 3.0]])
    np.testing.assert_array_equal(b1, [-0.5, 0.0625])
    assert [v.hex() for v in y] == ["0x1.7fad6bc088e96p-1", "0x1.b8b2a813d1cdbp-1"]
