"""The monitor functions take any value without raising."""

import math

import numpy as np
import pytest

import tarvelo
from tarvelo import monitor


@pytest.mark.parametrize(
    "value",
    [0.25, 0, 10**300, -1e308, math.nan, math.inf, -math.inf, 5e-324,
     np.float32(0.5), np.int64(3), True],
)
def test_push_accepts_any_real_number(value):
    assert monitor.push(value) is None


@pytest.mark.parametrize("count", [-(2**40), -1, 0, 10, 1000, 2**31 - 1, 2**40, np.int64(50)])
def test_set_max_points_accepts_any_count(count):
    assert monitor.set_max_points(count) is None
    monitor.set_max_points(1000)


@pytest.mark.parametrize(
    "arguments",
    [(True,), (False,), (1,), (0, 0.0, 1.0), (False, 1.0, 0.0), (False, 2.0, 2.0),
     (False, math.nan, math.inf), (np.bool_(True), -1e308, 1e308)],
)
def test_set_auto_scale_accepts_any_range(arguments):
    assert monitor.set_auto_scale(*arguments) is None


@pytest.mark.parametrize("visible", [True, False, 1, 0])
def test_show_is_accepted_without_a_window_on_linux(visible):
    assert monitor.show(visible) is None


def test_a_full_history_session():
    monitor.clear()
    monitor.set_max_points(10)
    for value in range(100):
        monitor.push(value / 100)
    monitor.set_auto_scale(False, 0.0, 1.0)
    monitor.show()
    monitor.show(False)
    monitor.clear()
    monitor.set_max_points(1000)
    monitor.set_auto_scale(True)


class _RecordingLibrary:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *arguments: self.calls.append((name, arguments))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: monitor.set_max_points(2**32 + 5), ("NN_MSE_SetMaxPoints", (2**31 - 1,))),
        (lambda: monitor.set_max_points(-(2**40)), ("NN_MSE_SetMaxPoints", (-(2**31),))),
        (lambda: monitor.set_auto_scale("yes", 3, 4), ("NN_MSE_SetAutoScale", (1, 3.0, 4.0))),
        (lambda: monitor.show(2), ("NN_MSE_Show", (1,))),
        (lambda: monitor.push(np.float32(0.5)), ("NN_MSE_Push", (0.5,))),
    ],
)
def test_arguments_reach_the_library_without_wrapping_around(monkeypatch, call, expected):
    # ctypes would cut 2**32 + 5 to 5 if it were passed unchecked.
    recording = _RecordingLibrary()
    monkeypatch.setattr(tarvelo.monitor, "library", lambda: recording)
    call()
    assert recording.calls == [expected]


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: monitor.push(None), "value"),
        (lambda: monitor.push("0.5"), "value"),
        (lambda: monitor.push(1j), "value"),
        (lambda: monitor.set_max_points(10.5), "n"),
        (lambda: monitor.set_max_points("100"), "n"),
        (lambda: monitor.set_max_points(True), "n"),
        (lambda: monitor.set_auto_scale(False, None, 1.0), "lo"),
        (lambda: monitor.set_auto_scale(False, 0.0, "top"), "hi"),
    ],
)
def test_arguments_that_are_no_numbers_are_refused_by_name(call, argument):
    with pytest.raises(tarvelo.ArgumentTypeError, match=f"^{argument} must be"):
        call()
