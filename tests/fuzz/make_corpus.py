#!/usr/bin/env python3
"""Writes the exports fuzzer's seed inputs into tests/fuzz/corpus/.

Each seed is a short scripted session in the byte format that
exports_fuzzer.cpp decodes (an op byte, then the argument bytes its decoder
reads). The seeds give the fuzzer working networks, every refusal path and
the special values to start mutating from. Rerun after changing the format.
"""
import os
import struct

# Operation bytes.
CREATE, FREE, ADD_DENSE, SIZES, FORWARD, TRAIN_ONE, FORWARD_BATCH, TRAIN_BATCH = range(8)
GET_WEIGHTS, SET_WEIGHTS, PUSH, PUSH_MANY, CLEAR, SET_MAX_POINTS, SET_AUTO_SCALE, SHOW = range(8, 16)

RELU, LINEAR, SIGMOID, TANH, BIPOLAR = 1, 3, 0, 2, 4


def int32(v):
    return struct.pack("<i", v)


# Handles: the i-th live network, or one of the hostile kinds.
def live(i):
    return bytes([i])


FREED, ZERO, MINUS_ONE, INT_MIN_HANDLE, INT_MAX_HANDLE, NEVER_ISSUED = (bytes([b]) for b in range(8, 14))

# Widths and lengths.
NATURAL = bytes([0])
PLUS_ONE = bytes([6])
MINUS_ONE_WIDTH = bytes([7])


def small(v):
    assert 0 <= v <= 8
    return bytes([8, v])


def medium(b):
    return bytes([12, b])  # 1 + 16 b


def negative(k):
    return bytes([13, k])  # -1 - k


HUGE_INT_MAX, HUGE_INT_MIN, HUGE_2E9, HUGE_2_30, HUGE_65536, HUGE_46341 = (bytes([14, i]) for i in range(6))


# Batch counts and history capacities.
def count(n):
    if 1 <= n <= 8:
        return bytes([(n - 1) << 4])
    named = {0: 8, -1: 9, -(2**31): 10, 2**31 - 1: 11, 1 << 30: 12, 64: 13, 1000: 14}
    if n in named:
        return bytes([named[n]])
    return bytes([15]) + int32(n)


def act(a):
    if 0 <= a <= 4:
        return bytes([a])
    return {-1: bytes([5]), 5: bytes([6])}.get(a, bytes([7]) + int32(a))


NULL, BUFFER = bytes([0]), bytes([1])

# Doubles: indices into the fuzzer's table of special values.
SPECIAL = {
    "0": 0, "-0": 1, "1": 2, "-1": 3, "0.5": 4, "2": 5, "nan": 6, "-nan": 7, "snan": 8,
    "inf": 9, "-inf": 10, "max": 11, "-max": 12, "min": 13, "-min": 14, "denorm": 15,
    "-denorm": 16, "1e154": 17, "-1e154": 18, "1e-160": 19, "1e308": 20, "-3.25": 21,
}


def double(v):
    if isinstance(v, str):
        return bytes([SPECIAL[v]])
    eighths = round(v * 8)
    if eighths == v * 8 and -128 <= eighths <= 127:
        return bytes([22]) + struct.pack("<b", eighths)
    return bytes([28]) + struct.pack("<d", v)


def pattern(*values):
    assert 1 <= len(values) <= 4
    return bytes([len(values) - 1]) + b"".join(double(v) for v in values)


def layer(i):
    return bytes([i << 4])


ONE_PAST_LAST_LAYER, LAYER_MINUS_ONE, LAYER_INT_MIN, LAYER_INT_MAX = (bytes([b]) for b in (10, 11, 12, 13))


def op(code, *args):
    return bytes([code]) + b"".join(args)


def add(h, n_in, n_out, a):
    return op(ADD_DENSE, h, n_in, n_out, act(a))


SEEDS = {
    # A working 2-3-1 network: every call accepted.
    "train_and_read_back": [
        op(CREATE),
        add(live(0), small(2), small(3), RELU),
        add(live(0), NATURAL, small(1), LINEAR),
        op(SIZES, live(0)),
        op(FORWARD, live(0), NATURAL, NATURAL, BUFFER, pattern(0.5, -1), BUFFER),
        op(TRAIN_ONE, live(0), NATURAL, NATURAL, BUFFER, pattern(0.25, 1), BUFFER, pattern(0.5), double(0.125), BUFFER),
        op(TRAIN_BATCH, live(0), count(4), NATURAL, NATURAL, BUFFER, pattern(1, -1, 0.5), BUFFER, pattern(0, 1),
           double(0.25), BUFFER),
        op(FORWARD_BATCH, live(0), count(3), NATURAL, NATURAL, BUFFER, pattern(0.5, 2), BUFFER),
        op(GET_WEIGHTS, live(0), layer(0), NATURAL, NATURAL, BUFFER, BUFFER),
        op(SET_WEIGHTS, live(0), layer(1), NATURAL, NATURAL, BUFFER, pattern(0.5, -0.25, 1), BUFFER, pattern(0.125)),
        op(GET_WEIGHTS, live(0), layer(1), NATURAL, NATURAL, BUFFER, BUFFER),
        op(FREE, live(0)),
    ],
    # Every reason to refuse a call, each with arrays that must stay untouched.
    "refusals": [
        op(CREATE),
        op(FORWARD, live(0), small(0), small(0), NULL, pattern(1), NULL),
        add(live(0), negative(2), small(3), RELU),
        add(live(0), small(3), negative(0), RELU),
        add(live(0), HUGE_2E9, HUGE_2E9, LINEAR),
        add(live(0), HUGE_INT_MAX, HUGE_INT_MAX, SIGMOID),
        add(live(0), small(3), small(4), 99),
        add(live(0), small(5), small(2), TANH),
        add(live(0), PLUS_ONE, small(2), TANH),
        op(FORWARD, live(0), PLUS_ONE, NATURAL, BUFFER, pattern(1), BUFFER),
        op(FORWARD, live(0), NATURAL, MINUS_ONE_WIDTH, BUFFER, pattern(1), BUFFER),
        op(FORWARD, live(0), NATURAL, NATURAL, NULL, pattern(1), BUFFER),
        op(FORWARD, live(0), HUGE_INT_MAX, NATURAL, BUFFER, pattern(1), BUFFER),
        op(TRAIN_ONE, live(0), NATURAL, NATURAL, BUFFER, pattern(1), NULL, pattern(1), double(0.1), BUFFER),
        op(GET_WEIGHTS, live(0), layer(0), PLUS_ONE, NATURAL, BUFFER, BUFFER),
        op(GET_WEIGHTS, live(0), layer(0), MINUS_ONE_WIDTH, NATURAL, BUFFER, BUFFER),
        op(GET_WEIGHTS, live(0), layer(0), NATURAL, PLUS_ONE, BUFFER, BUFFER),
        op(GET_WEIGHTS, live(0), layer(0), NATURAL, NATURAL, NULL, BUFFER),
        op(GET_WEIGHTS, live(0), ONE_PAST_LAST_LAYER, NATURAL, NATURAL, BUFFER, BUFFER),
        op(GET_WEIGHTS, live(0), LAYER_MINUS_ONE, small(1), small(1), BUFFER, BUFFER),
        op(SET_WEIGHTS, live(0), LAYER_INT_MAX, small(1), small(1), BUFFER, pattern(1), BUFFER, pattern(1)),
        op(SET_WEIGHTS, live(0), layer(0), NATURAL, MINUS_ONE_WIDTH, BUFFER, pattern(1), BUFFER, pattern(1)),
        op(FREE, live(0)),
        op(SIZES, FREED),
        add(FREED, small(1), small(1), LINEAR),
        op(FORWARD, FREED, small(1), small(1), BUFFER, pattern(1), BUFFER),
        op(GET_WEIGHTS, ZERO, layer(0), small(1), small(1), BUFFER, BUFFER),
        add(MINUS_ONE, small(1), small(1), LINEAR),
        add(INT_MIN_HANDLE, small(1), small(1), LINEAR),
        add(INT_MAX_HANDLE, small(1), small(1), LINEAR),
        add(NEVER_ISSUED, small(1), small(1), LINEAR),
        op(FREE, NEVER_ISSUED),
        op(FREE, ZERO),
    ],
    # NaN, infinities, extremes and subnormals as data, targets, rates and weights.
    "special_values": [
        op(CREATE),
        add(live(0), small(3), small(2), SIGMOID),
        add(live(0), NATURAL, small(2), BIPOLAR),
        op(FORWARD, live(0), NATURAL, NATURAL, BUFFER, pattern("nan", "inf", "-denorm"), BUFFER),
        op(TRAIN_ONE, live(0), NATURAL, NATURAL, BUFFER, pattern("max", "-0"), BUFFER, pattern("-inf"), double("1e308"),
           BUFFER),
        op(TRAIN_ONE, live(0), NATURAL, NATURAL, BUFFER, pattern("1e154"), BUFFER, pattern("-1e154"), double("nan"),
           BUFFER),
        op(SET_WEIGHTS, live(0), layer(0), NATURAL, NATURAL, BUFFER, pattern("snan", "-nan", "min", "denorm"), BUFFER,
           pattern("-max")),
        op(FORWARD, live(0), NATURAL, NATURAL, BUFFER, pattern("1e-160", "-3.25"), BUFFER),
        op(TRAIN_BATCH, live(0), count(2), NATURAL, NATURAL, BUFFER, pattern("1e154", 1), BUFFER, pattern(0),
           double("-inf"), BUFFER),
        op(CREATE),
        add(live(1), small(1), small(1), LINEAR),
        op(SET_WEIGHTS, live(1), layer(0), NATURAL, NATURAL, BUFFER, pattern(1), BUFFER, pattern(0)),
        op(TRAIN_BATCH, live(1), count(2), NATURAL, NATURAL, BUFFER, pattern("1e154"), BUFFER, pattern(0), double(0),
           BUFFER),
        op(TRAIN_ONE, live(1), NATURAL, NATURAL, BUFFER, pattern(1), BUFFER, pattern(0), double("-0"), BUFFER),
    ],
    # Layers, rows and arrays of width zero: null is fine with a zero count.
    "zero_widths": [
        op(CREATE),
        add(live(0), small(0), small(3), TANH),
        add(live(0), NATURAL, small(0), RELU),
        op(SIZES, live(0)),
        op(FORWARD, live(0), NATURAL, NATURAL, NULL, pattern(1), NULL),
        op(TRAIN_ONE, live(0), NATURAL, NATURAL, NULL, pattern(1), NULL, pattern(1), double(0.5), BUFFER),
        op(FORWARD_BATCH, live(0), count(5), NATURAL, NATURAL, NULL, pattern(1), NULL),
        op(TRAIN_BATCH, live(0), count(3), NATURAL, NATURAL, NULL, pattern(1), NULL, pattern(1), double(0.5), BUFFER),
        op(GET_WEIGHTS, live(0), layer(0), NATURAL, NATURAL, NULL, BUFFER),
        op(GET_WEIGHTS, live(0), layer(1), NATURAL, NATURAL, NULL, NULL),
        op(SET_WEIGHTS, live(0), layer(1), NATURAL, NATURAL, NULL, pattern(1), NULL, pattern(1)),
        add(live(0), NATURAL, small(2), SIGMOID),
        op(FORWARD, live(0), NATURAL, NATURAL, NULL, pattern(1), BUFFER),
    ],
    # Batch counts that are zero, negative or so large that count * width
    # overflows 32 bits, with arrays that must not be read.
    "batch_counts": [
        op(CREATE),
        add(live(0), small(4), small(2), LINEAR),
        op(FORWARD_BATCH, live(0), count(0), NATURAL, NATURAL, BUFFER, pattern(1), BUFFER),
        op(FORWARD_BATCH, live(0), count(-1), NATURAL, NATURAL, BUFFER, pattern(1), BUFFER),
        op(FORWARD_BATCH, live(0), count(-(2**31)), NATURAL, NATURAL, BUFFER, pattern(1), BUFFER),
        op(FORWARD_BATCH, live(0), count(2**31 - 1), PLUS_ONE, NATURAL, BUFFER, pattern(1), BUFFER),
        op(FORWARD_BATCH, live(0), count(1 << 30), NATURAL, HUGE_65536, BUFFER, pattern(1), BUFFER),
        op(TRAIN_BATCH, live(0), count(2**31 - 1), NATURAL, MINUS_ONE_WIDTH, BUFFER, pattern(1), BUFFER, pattern(1),
           double(0.1), BUFFER),
        op(TRAIN_BATCH, live(0), count(8), NATURAL, NATURAL, NULL, pattern(1), BUFFER, pattern(1), double(0.1), BUFFER),
        op(TRAIN_BATCH, live(0), count(64), NATURAL, NATURAL, BUFFER, pattern(0.5, -0.5, 1), BUFFER, pattern(1, 0),
           double(0.01), NULL),
        op(FORWARD_BATCH, live(0), count(64), NATURAL, NATURAL, BUFFER, pattern(1, 2, 3), BUFFER),
    ],
    # Several networks, freed in the middle of the work on the others.
    "several_networks": [
        op(CREATE), op(CREATE), op(CREATE),
        add(live(0), small(2), small(2), RELU),
        add(live(1), small(3), small(1), SIGMOID),
        add(live(2), bytes([12, 2]), bytes([12, 1]), LINEAR),  # 33 x 17
        op(FREE, live(1)),
        op(FORWARD, live(1), NATURAL, NATURAL, BUFFER, pattern(1), BUFFER),
        op(TRAIN_ONE, live(0), NATURAL, NATURAL, BUFFER, pattern(1), BUFFER, pattern(1), double(0.5), BUFFER),
        op(FORWARD, FREED, small(3), small(1), BUFFER, pattern(1), BUFFER),
        op(CREATE),
        add(live(2), small(2), small(2), TANH),
        op(FORWARD_BATCH, live(1), count(2), NATURAL, NATURAL, BUFFER, pattern(-1), BUFFER),
        op(FREE, live(0)),
        op(SIZES, FREED),
    ],
    # The error history: capacity, trimming, scale settings and the window.
    "history": [
        op(PUSH, double(0.5)),
        op(PUSH, double("nan")),
        op(PUSH, double("-inf")),
        op(PUSH_MANY, bytes([150]), pattern(1, "snan", "-0")),  # 1200 values
        op(SET_MAX_POINTS, count(5)),
        op(PUSH_MANY, bytes([2]), pattern(0.25)),
        op(SET_MAX_POINTS, count(-(2**31))),
        op(SET_MAX_POINTS, count(2**31 - 1)),
        op(PUSH_MANY, bytes([200]), pattern(2, 1)),
        op(SET_MAX_POINTS, count(64)),
        op(SET_AUTO_SCALE, bytes([0]), double(-1), double(1)),
        op(SET_AUTO_SCALE, bytes([1]), double("nan"), double("inf")),
        op(SET_AUTO_SCALE, bytes([0]), double(1), double(1)),
        op(SET_AUTO_SCALE, bytes([3]), int32(-(2**31)), double(3), double(-3)),
        op(SET_AUTO_SCALE, bytes([0]), double("-0"), double("denorm")),
        op(SHOW, bytes([1]), int32(1)),
        op(CLEAR),
        op(PUSH, double("max")),
        op(SHOW, bytes([0])),
        op(SET_MAX_POINTS, count(1000)),
    ],
    # Sigmoid units driven to where e^-|z| is subnormal or 0, and tanh units
    # past saturation: every activation must cost what a typical one does.
    "saturated_units": [
        op(CREATE),
        add(live(0), small(1), medium(255), SIGMOID),
        op(SET_WEIGHTS, live(0), layer(0), NATURAL, NATURAL, BUFFER, pattern(-720.0, -709.5, 708.5, 744.75), BUFFER,
           pattern(0)),
        op(FORWARD_BATCH, live(0), count(64), NATURAL, NATURAL, BUFFER, pattern(1), BUFFER),
        op(FORWARD_BATCH, live(0), count(64), NATURAL, NATURAL, BUFFER, pattern(-1), BUFFER),
        op(CREATE),
        add(live(1), small(1), medium(255), BIPOLAR),
        add(live(1), NATURAL, small(1), TANH),
        op(SET_WEIGHTS, live(1), layer(0), NATURAL, NATURAL, BUFFER, pattern(-740.0, 712.25, -708.5, 1e3), BUFFER,
           pattern(0)),
        op(TRAIN_BATCH, live(1), count(8), NATURAL, NATURAL, BUFFER, pattern(1, -1), BUFFER, pattern(0.5),
           double(0.125), BUFFER),
    ],
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, ops in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"".join(ops))


if __name__ == "__main__":
    main()
