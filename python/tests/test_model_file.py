"""tarvelo.model_file on its own: the exact bytes written, and every check
the reader makes, in order, on damaged and hostile files."""

import struct
import tracemalloc
import zlib

import numpy as np
import pytest

from tarvelo import InvalidArgumentError, LengthError, NotASavedNetworkError, WidthMismatchError
from tarvelo.model_file import MAGIC, ModelFileError, decode, encode

MAX = 2**31 - 1

# The 2->1 Tanh network drawn from seed 1, as the format's documentation
# shows it.
EXAMPLE = bytes.fromhex(
    "54 41 52 56 45 4c 4f 00 01 00 00 00 01 00 00 00"
    "02 00 00 00 01 00 00 00 02 00 00 00"
    "5b 8d 07 64 1f 92 e6 bf 04 70 d0 2f 35 05 b7 3f"
    "00 00 00 00 00 00 00 00"
    "ff 92 f9 bd"
)
EXAMPLE_WEIGHTS = [-0.7053372338963685, 0.0899232141240987]


def raw(table, doubles=(), *, version=1, count=None, magic=MAGIC, trailing=b"", checksum=None):
    """A model file with whatever header, table and doubles it is given and,
    unless told otherwise, a correct checksum."""
    body = magic + struct.pack("<II", version, len(table) if count is None else count)
    body += b"".join(struct.pack("<3I", *entry) for entry in table)
    body += np.asarray(doubles, dtype="<f8").tobytes()
    crc = zlib.crc32(body) if checksum is None else checksum
    return body + struct.pack("<I", crc) + trailing


def refusal(data, **options):
    with pytest.raises(ModelFileError) as raised:
        decode(data, "model.tarvelo", **options)
    error = raised.value
    assert isinstance(error, NotASavedNetworkError)
    assert str(error).startswith(f"model.tarvelo: {error.problem} at byte {error.offset}: ")
    return error


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).reshape(-1).view(np.uint64).tolist()


# ---- writing ---------------------------------------------------------------


def test_the_documented_example_is_written_byte_for_byte():
    assert encode([(2, 1, 2)], [([EXAMPLE_WEIGHTS], [0.0])]) == EXAMPLE
    assert zlib.crc32(b"123456789") == 0xCBF43926  # the checksum's check value


def test_the_documented_example_reads_back():
    layers, parameters = decode(EXAMPLE)
    assert layers == [(2, 1, 2)]
    assert parameters[0][0].tolist() == [EXAMPLE_WEIGHTS]
    assert parameters[0][1].tolist() == [0.0]


SPECIAL_BITS = [
    0x7FF8000000000123,  # quiet NaN with a payload
    0xFFF0000000000001,  # signalling NaN, sign set
    0x8000000000000000,  # -0.0
    0x7FF0000000000000,  # +inf
    0x0000000000000001,  # smallest subnormal
    0xBFE0000000000000,  # -0.5
]


@pytest.mark.parametrize("activation", range(5))
def test_every_double_and_activation_round_trips_bit_for_bit(activation, rng):
    W0 = rng.normal(size=(3, 4))
    W0.reshape(-1).view(np.uint64)[:6] = SPECIAL_BITS
    b0 = np.array(SPECIAL_BITS[:3], dtype=np.uint64).view(np.float64)
    W1, b1 = rng.normal(size=(2, 3)), rng.normal(size=2)
    layers = [(4, 3, activation), (3, 2, (activation + 1) % 5)]
    data = encode(layers, [(W0, b0), (W1, b1)])
    assert len(data) == 20 + 12 * 2 + 8 * (12 + 3 + 6 + 2)
    again, parameters = decode(data, allow_non_finite=True)
    assert again == layers
    for (W, b), (W_read, b_read) in zip([(W0, b0), (W1, b1)], parameters):
        assert W_read.shape == W.shape and bits(W_read) == bits(W)
        assert bits(b_read) == bits(b)
        assert W_read.flags.writeable and W_read.dtype == np.float64


def test_a_network_without_layers_is_twenty_bytes():
    data = encode([], [])
    assert data == MAGIC + bytes([1, 0, 0, 0, 0, 0, 0, 0]) + struct.pack("<I", zlib.crc32(data[:16]))
    assert decode(data) == ([], [])


def test_zero_width_layers_round_trip():
    layers = [(3, 0, 1), (0, 2, 0)]
    data = encode(layers, [(np.zeros((0, 3)), []), (np.zeros((2, 0)), [1.0, -2.0])])
    read_layers, parameters = decode(data)
    assert read_layers == layers
    assert parameters[0][0].shape == (0, 3) and parameters[1][1].tolist() == [1.0, -2.0]


def test_codes_outside_the_five_are_written_as_linear():
    data = encode([(1, 1, 7)], [([[0.5]], [0.0])])
    assert decode(data).layers == [(1, 1, 3)]


@pytest.mark.parametrize(
    "layers, parameters, error",
    [
        ([(2, 1, 2)], [], LengthError),
        ([(2, 1, 2)], [(np.zeros((2, 1)), [0.0])], LengthError),
        ([(2, 1, 2)], [(np.zeros((1, 2)), [0.0, 0.0])], LengthError),
        ([(2, 1, 2), (2, 1, 2)], [(np.zeros((1, 2)), [0.0])] * 2, WidthMismatchError),
        ([(-1, 1, 2)], [(np.zeros((1, 0)), [0.0])], InvalidArgumentError),
        ([(2**31, 1, 2)], [(np.zeros((1, 0)), [0.0])], InvalidArgumentError),
        ([(65536, 65536, 2)], [(np.zeros((1, 0)), [0.0])], InvalidArgumentError),
    ],
    ids=["pairs", "W-shape", "b-shape", "chain", "negative", "wide", "too-many-weights"],
)
def test_encode_refuses_what_no_reader_would_accept(layers, parameters, error):
    with pytest.raises(error):
        encode(layers, parameters)


# ---- reading damaged and hostile files --------------------------------------


@pytest.mark.parametrize("length", range(len(EXAMPLE)))
def test_every_cut_of_the_example_is_truncated(length):
    error = refusal(EXAMPLE[:length])
    assert error.problem == "truncated"
    # Short of the header; short of the table; short of the parameters.
    assert error.offset == (length if length < 20 else 16 if length < 32 else 28)


def _expected_after_change(offset, changed):
    """(problem, offset) for the example with byte `offset` replaced."""
    if offset < 8:
        return "not a Tarvelo model file", offset
    if offset < 12:
        return "unknown format version", 8
    fields = struct.unpack_from("<4I", changed, 12)  # count, inputs, outputs, activation
    if offset < 16:
        count = fields[0]
        if count == 0:
            return "overlong", 20
        return "truncated", 16  # any other count needs a longer table
    if offset < 24:
        inputs, outputs = fields[1], fields[2]
        if inputs > MAX:
            return "too large", 16
        if outputs > MAX:
            return "too large", 20
        if inputs * outputs > MAX:
            return "too large", 16
        if 8 * (inputs * outputs + outputs) > 24:
            return "truncated", 28
        return "overlong", 28 + 8 * (inputs * outputs + outputs) + 4
    return "bad checksum", 52


@pytest.mark.parametrize("mask", [0x01, 0xFF])
@pytest.mark.parametrize("offset", range(len(EXAMPLE)))
def test_every_changed_byte_is_refused_with_its_offset(offset, mask):
    changed = bytearray(EXAMPLE)
    changed[offset] ^= mask
    error = refusal(bytes(changed))
    assert (error.problem, error.offset) == _expected_after_change(offset, bytes(changed))


@pytest.mark.parametrize(
    "data, problem, offset, words",
    [
        (raw([(2**31, 1, 2)]), "too large", 16, "2147483648 inputs"),
        (raw([(1, 2**31, 2)]), "too large", 20, "2147483648 outputs"),
        (raw([(2**32 - 1, 2**32 - 1, 2)]), "too large", 16, "4294967295 inputs"),
        (raw([(65536, 65536, 2)]), "too large", 16, "4294967296 weights"),
        (raw([(46341, 46341, 2)]), "too large", 16, "46341x46341"),
        (raw([(MAX, 1, 2)]), "truncated", 28, "need 17179869184 bytes, 0 remain"),
        (raw([(0, MAX, 2)]), "truncated", 28, "need 17179869176 bytes"),
        (raw([(1, 1, 3), (1, MAX, 3)], [0.5, 0.0]), "truncated", 56, "layer 1's parameters"),
        (raw([], count=2**32 - 1), "truncated", 16, "table of 4294967295 layers"),
        (raw([], count=2**31), "truncated", 16, "table of 2147483648 layers"),
        (raw([(1, 1, 3)] * 3, count=1000), "truncated", 16, "table of 1000 layers"),
    ],
    ids=["inputs-2^31", "outputs-2^31", "both-2^32-1", "weights-2^32", "weights-over",
         "parameters", "biases", "second-layer", "count-2^32-1", "count-2^31", "count-1000"],
)
def test_declared_sizes_are_checked_before_any_allocation(data, problem, offset, words):
    tracemalloc.start()
    try:
        error = refusal(data)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert (error.problem, error.offset) == (problem, offset)
    assert words in str(error)
    assert peak < 64 * 1024  # nothing sized by what the file declares


NAN = float("nan")


@pytest.mark.parametrize(
    "data, problem, offset",
    [
        (raw([(2, 1, 2)], [0.5, 0.25, 0.0], version=2), "unknown format version", 8),
        (raw([(2, 1, 2)], [0.5, 0.25, 0.0], version=0), "unknown format version", 8),
        (raw([(2, 1, 5)], [0.5, 0.25, 0.0]), "unknown activation", 24),
        (raw([(2, 1, 2**32 - 1)], [0.5, 0.25, 0.0]), "unknown activation", 24),
        (raw([(1, 1, 0), (1, 1, 9)], [0.5, 0.0, 0.5, 0.0]), "unknown activation", 36),
        (raw([(2, 1, 2), (3, 1, 2)], [0.5, 0.25, 0.0, 1, 2, 3, 0.0]), "does not fit", 28),
        (raw([(2, 1, 2)], [0.5, 0.25, 0.0], trailing=b"\0"), "overlong", 56),
        (EXAMPLE + EXAMPLE, "overlong", 56),
        (raw([(2, 1, 2)], [NAN, 0.25, 0.0]), "non-finite weight", 28),
        (raw([(2, 1, 2)], [0.5, -np.inf, 0.0]), "non-finite weight", 36),
        (raw([(2, 1, 2)], [0.5, 0.25, np.inf]), "non-finite weight", 44),
        (raw([(1, 2, 3), (2, 1, 3)], [1, 2, 0, 0, 3, NAN, 0]), "non-finite weight", 80),
    ],
    ids=["version-2", "version-0", "activation-5", "activation-max", "second-activation",
         "chain", "trailing", "two-files", "nan-weight", "inf-weight", "inf-bias",
         "nan-second-layer"],
)
def test_hostile_files_with_a_correct_checksum_are_refused(data, problem, offset):
    error = refusal(data)
    assert (error.problem, error.offset) == (problem, offset)


@pytest.mark.parametrize(
    "data, problem",
    [
        (raw([(2, 1, 7)], [0.5, 0.25, 0.0], version=3, checksum=0), "unknown format version"),
        (raw([(2, 1, 7)], [0.5, 0.25, 0.0], trailing=b"xx", checksum=0), "overlong"),
        (raw([(2, 1, 7), (5, 1, 2)], [0.5, 0.25, 0.0, 1, 2, 3, 4, 5, 0], checksum=0), "bad checksum"),
        (raw([(2, 1, 2), (5, 1, 2), (1, 1, 9)], [0.5, 0.25, 0, 1, 2, 3, 4, 5, 0, 1, 0]),
         "does not fit"),
        (raw([(2, 1, 2), (3, 1, 2)], [NAN, 0.25, 0.0, 1, 2, 3, 0]), "does not fit"),
        (raw([(2**31, 1, 7)], version=1, count=2), "truncated"),
    ],
    ids=["version-first", "overlong-before-checksum", "checksum-before-activation",
         "chain-of-layer-1-before-activation-of-layer-2", "shape-before-values",
         "table-before-widths"],
)
def test_the_first_failing_check_in_order_is_reported(data, problem):
    assert refusal(data).problem == problem


def test_the_bad_checksum_message_gives_both_values():
    changed = bytearray(EXAMPLE)
    changed[30] ^= 1
    message = str(refusal(bytes(changed)))
    assert "0xBDF992FF" in message and f"0x{zlib.crc32(changed[:52]):08X}" in message


def test_non_finite_weights_load_when_allowed_with_their_bits():
    nan_with_payload = np.array([0x7FF800000000ABCD], dtype=np.uint64).view(np.float64)[0]
    data = raw([(2, 1, 2)], [nan_with_payload, -np.inf, -0.0])
    error = refusal(data)
    assert "weight [0, 0] is nan" in str(error) and "check_finite=False" in str(error)
    _, [(W, b)] = decode(data, allow_non_finite=True)
    assert bits(W) == [0x7FF800000000ABCD, 0xFFF0000000000000]
    assert bits(b) == [0x8000000000000000]


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_decode_takes_any_bytes_like(kind):
    assert decode(kind(EXAMPLE)).layers == [(2, 1, 2)]
