"""Runs the tests against the package in this checkout and, unless
TARVELO_LIBRARY names another one, the Linux build in build/linux."""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

PYTHON_DIR = Path(__file__).resolve().parents[1]
REPOSITORY = PYTHON_DIR.parent
sys.path.insert(0, str(PYTHON_DIR))
os.environ.setdefault("TARVELO_LIBRARY", str(REPOSITORY / "build" / "linux" / "libtarvelo.so"))

import tarvelo  # noqa: E402


@pytest.fixture
def network():
    with tarvelo.Network() as net:
        yield net


@pytest.fixture
def classifier():
    """A 4-8(tanh)-3(sigmoid) network."""
    with tarvelo.Network() as net:
        net.add_dense(4, 8, "tanh")
        net.add_dense(8, 3, "sigmoid")
        yield net


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)
