"""The model file: tarvelo.model_file's exact bytes, and Network.load
held to the corpus of valid and hostile files that every reader (C,
Python, C#) must treat alike, word for word (contract/model_files)."""

import re
import struct
import tracemalloc
import zlib
from pathlib import Path

import numpy as np
import pytest

from tarvelo import InvalidArgumentError, LengthError, Network, NotASavedNetworkError, WidthMismatchError
from tarvelo._text import escape_control
from tarvelo.model_file import MAGIC, ModelFileError, decode, encode

MAX = 2**31 - 1
ROOT = Path(__file__).resolve().parents[2]
CORPUS = ROOT / "contract" / "model_files"

# The 2->1 Tanh network drawn from seed 1, as the format's documentation
# shows it.
EXAMPLE = (CORPUS / "documented_example.tarvelo").read_bytes()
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


def test_the_dump_in_the_documentation_is_the_example_file():
    text = (ROOT / "docs" / "model-file.md").read_text(encoding="utf-8")
    dump = re.search(r"## An example\n.*?```\n(.*?)```", text, re.S).group(1)
    # Each line is the bytes in 16 columns of three characters, then words.
    assert bytes.fromhex("".join(line[:48] for line in dump.splitlines())) == EXAMPLE


def test_the_documented_example_reads_back():
    layers, parameters = decode(EXAMPLE)[:2]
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
    again, parameters = decode(data, allow_non_finite=True)[:2]
    assert again == layers
    for (W, b), (W_read, b_read) in zip([(W0, b0), (W1, b1)], parameters):
        assert W_read.shape == W.shape and bits(W_read) == bits(W)
        assert bits(b_read) == bits(b)
        assert W_read.flags.writeable and W_read.dtype == np.float64


def test_a_network_without_layers_is_twenty_bytes():
    data = encode([], [])
    assert data == MAGIC + bytes([1, 0, 0, 0, 0, 0, 0, 0]) + struct.pack("<I", zlib.crc32(data[:16]))
    assert decode(data) == ([], [], None, None, {})


@pytest.mark.parametrize(
    "layers, parameters, words",
    [
        ([(3, 0, 1)], [(np.zeros((0, 3)), [])], "layer 0 has 0 outputs, at least 1"),
        ([(2, 1, 2), (1, 0, 1)], [(np.zeros((1, 2)), [0.0]), (np.zeros((0, 1)), [])],
         "layer 1 has 0 outputs, at least 1"),
        ([(0, 2, 0)], [(np.zeros((2, 0)), [1.0, -2.0])], "layer 0 has 0 inputs, at least 1"),
    ],
    ids=["no-outputs", "second-layer", "no-inputs"],
)
def test_encode_refuses_an_empty_layer(layers, parameters, words):
    with pytest.raises(InvalidArgumentError) as raised:
        encode(layers, parameters)
    assert str(raised.value) == f"{words}: a model file holds no empty layer"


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


# ---- the corpus every reader is held to --------------------------------------


def _corpus_rows():
    lines = (CORPUS / "expected.tsv").read_text(encoding="utf-8").splitlines()
    rows = [line.split("\t") for line in lines if not line.startswith("#")]
    return [
        pytest.param(file, options, outcome, rest, id=f"{file}-{options}") for file, options, outcome, *rest in rows
    ]


def fnv1a(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) % 2**64
    return f"{value:016x}"


def next_handle():
    with Network() as throwaway:
        return throwaway.handle


@pytest.mark.parametrize("file, options, outcome, columns", _corpus_rows())
def test_every_file_of_the_corpus_loads_as_listed(file, options, outcome, columns):
    path = CORPUS / file
    allow = {"default": False, "allow_non_finite": True}[options]
    if outcome == "valid":
        layers, digest = columns
        with Network.load(path, allow_non_finite=allow) as network:
            assert (" ".join(f"{i}-{o}:{int(a)}" for i, o, a in network.layers) or "none") == layers
            weights = b"".join(
                values.astype("<f8").tobytes() for k in range(len(network.layers)) for values in network.get_weights(k)
            )
            assert network.check_finite  # the option admits the file's values, nothing later
        assert fnv1a(weights) == digest
        return
    problem, offset, message = columns
    before = next_handle()
    tracemalloc.start()
    try:
        with pytest.raises(ModelFileError) as raised:
            Network.load(path, allow_non_finite=allow)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    error = raised.value
    assert isinstance(error, NotASavedNetworkError)
    assert (error.problem, error.offset) == (problem, None if offset == "-" else int(offset))
    assert str(error) == f"{path}: {message}"
    assert next_handle() == before + 1  # no network was created
    assert peak < 64 * 1024  # nothing sized by what the file declares


def test_the_corpus_holds_every_file_the_table_lists():
    listed = {row.values[0] for row in _corpus_rows()}
    assert listed == {path.name for path in CORPUS.glob("*.tarvelo")} | {"."}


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
        if inputs == 0:
            return "empty layer", 16
        if inputs > MAX:
            return "too large", 16
        if outputs == 0:
            return "empty layer", 20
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


def _metadata_declaring_every_pair():
    """A version 2 file whose metadata section declares 2^32 - 1 pairs in a
    few bytes."""
    data = raw([], version=2, checksum=0)[:-4] + struct.pack("<IIII", 1, 3, 4, 2**32 - 1)
    return data + struct.pack("<I", zlib.crc32(data))


# Declared sizes beyond those of the corpus: each is checked against the
# bytes at hand before anything is allocated.
@pytest.mark.parametrize(
    "data, problem, offset",
    [
        (raw([(65536, 65536, 2)]), "too large", 16),
        (raw([(1, MAX, 2)]), "truncated", 28),
        (raw([(1, 1, 3), (1, MAX, 3)], [0.5, 0.0]), "truncated", 56),
        (raw([], count=2**31), "truncated", 16),
        (_metadata_declaring_every_pair(), "bad metadata", 28),
    ],
    ids=["weights-2^32", "widest", "second-layer", "count-2^31", "metadata-pairs-2^32"],
)
def test_declared_sizes_are_checked_before_any_allocation(data, problem, offset):
    tracemalloc.start()
    try:
        error = refusal(data)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert (error.problem, error.offset) == (problem, offset)
    assert peak < 64 * 1024  # nothing sized by what the file declares


@pytest.mark.parametrize(
    "data, problem",
    [
        (raw([(2, 1, 7)], [0.5, 0.25, 0.0], version=3, checksum=0), "unknown format version"),
        (raw([(2, 1, 7)], [0.5, 0.25, 0.0], trailing=b"xx", checksum=0), "overlong"),
        (raw([(2, 1, 2), (5, 1, 2), (1, 1, 9)], [0.5, 0.25, 0, 1, 2, 3, 4, 5, 0, 1, 0]),
         "does not fit"),
        (raw([(2**31, 1, 7)], version=1, count=2), "truncated"),
    ],
    ids=["version-first", "overlong-before-checksum", "chain-of-layer-1-before-activation-of-layer-2",
         "table-before-widths"],
)
def test_the_first_failing_check_in_order_is_reported(data, problem):
    assert refusal(data).problem == problem


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_decode_takes_any_bytes_like(kind):
    assert decode(kind(EXAMPLE)).layers == [(2, 1, 2)]


# ---- version 2: transforms and metadata -------------------------------------

V2_VALID = ["v2_input_transform", "v2_whole_model", "v2_classifier"]


def _model_rows():
    lines = (CORPUS / "expected_models.tsv").read_text(encoding="utf-8").splitlines()
    return [pytest.param(line.split("\t"), id=line.split("\t")[0]) for line in lines if not line.startswith("#")]


def _unescaped(text):
    return re.sub(r"\\(.)", lambda match: {"t": "\t", "n": "\n", "r": "\r"}.get(match[1], match[1]), text)


def _bit_column(transform, index):
    if transform is None:
        return "-"
    return " ".join(f"{value:016x}" for value in bits(transform[index])) or "none"


@pytest.mark.parametrize("row", _model_rows())
def test_every_whole_model_of_the_corpus_decodes_as_listed(row):
    file, n_in, n_out, *columns = row
    model = decode((CORPUS / file).read_bytes())
    widths = (model.layers[0][0], model.layers[-1][1]) if model.layers else (0, 0)
    assert widths == (int(n_in), int(n_out))
    assert [_bit_column(model.input_transform, 0), _bit_column(model.input_transform, 1),
            _bit_column(model.output_transform, 0), _bit_column(model.output_transform, 1)] == columns[:4]
    pairs = [re.split(r"(?<!\\)=", pair, maxsplit=1) for pair in columns[4:]]
    assert list(model.metadata.items()) == [(_unescaped(key), _unescaped(value)) for key, value in pairs]


def test_the_table_of_whole_models_lists_every_valid_version_2_file():
    listed = {row.values[0][0] for row in _model_rows()}
    valid_v2 = {row.values[0] for row in _corpus_rows()
                if row.values[2] == "valid" and row.values[1] == "default"
                and (CORPUS / row.values[0]).read_bytes()[8:12] == struct.pack("<I", 2)}
    assert listed == valid_v2


@pytest.mark.parametrize("name", V2_VALID)
def test_a_decoded_version_2_file_encodes_to_its_own_bytes(name):
    data = (CORPUS / f"{name}.tarvelo").read_bytes()
    assert encode(*decode(data)) == data


def test_a_model_without_sections_is_written_as_version_1():
    # An empty metadata mapping is no section: the bytes of Network.save.
    model = decode((CORPUS / "v2_no_sections.tarvelo").read_bytes())
    assert encode(model.layers, model.parameters, None, None, {}) == EXAMPLE


def test_the_transforms_round_trip_bit_for_bit(rng):
    shift = np.array([-0.0, 5e-324, 1.7976931348623157e308])
    scale = np.array([-2.5, 1e-300, 3.0])
    W, b = rng.standard_normal((2, 3)), rng.standard_normal(2)
    data = encode([(3, 2, 2)], [(W, b)], (shift, scale), (b, -scale[:2]), {"k": "v"})
    model = decode(data)
    assert bits(model.input_transform.shift) == bits(shift) and bits(model.input_transform.scale) == bits(scale)
    assert bits(model.output_transform.shift) == bits(b)
    assert bits(model.output_transform.scale) == bits(-scale[:2])


def test_the_transforms_apply_as_documented():
    # (x - shift) / scale; y * scale + shift rounded after the product.
    model = decode((CORPUS / "v2_whole_model.tarvelo").read_bytes())
    x = np.array([0.1, 0.7])
    assert bits(model.input_transform.to_inputs(x)) == bits([(0.1 - 1.5) / 0.25, (0.7 + 0.0) / -3.0])
    y = 0.3
    product = y * -0.001953125
    assert bits(model.output_transform.from_outputs([y])) == bits([product + 273.15])


@pytest.mark.parametrize(
    "options, error",
    [
        ({"input_transform": (np.zeros(1), np.ones(1))}, LengthError),
        ({"output_transform": (np.zeros(1), np.ones(2))}, LengthError),
        ({"input_transform": (np.zeros(2), np.array([1.0, -0.0]))}, InvalidArgumentError),
        ({"input_transform": (np.array([np.nan, 0]), np.ones(2))}, InvalidArgumentError),
        ({"output_transform": (np.zeros(1), np.array([np.inf]))}, InvalidArgumentError),
        ({"metadata": {"": "empty key"}}, InvalidArgumentError),
        ({"metadata": {"k": 1}}, InvalidArgumentError),
        ({"metadata": {"k": "\ud800"}}, InvalidArgumentError),
        ({"metadata": {"a\0z": "v"}}, InvalidArgumentError),
        ({"metadata": {"k": "v\0"}}, InvalidArgumentError),
    ],
    ids=["input-width", "output-width", "zero-scale", "nan-shift", "infinite-scale", "empty-key", "not-text",
         "surrogate", "nul-in-key", "nul-in-value"],
)
def test_encode_refuses_sections_no_reader_would_accept(options, error):
    with pytest.raises(error):
        encode([(2, 1, 2)], [(np.zeros((1, 2)), np.zeros(1))], **options)


@pytest.mark.parametrize("length", range(len((CORPUS / "v2_whole_model.tarvelo").read_bytes())))
def test_every_cut_of_a_whole_model_is_refused(length):
    data = (CORPUS / "v2_whole_model.tarvelo").read_bytes()
    assert refusal(data[:length]).problem in {"truncated", "overlong", "bad checksum"}


def test_network_load_reads_the_network_part_of_a_version_2_file(tmp_path):
    with Network.load(CORPUS / "v2_whole_model.tarvelo") as network, \
            Network.load(CORPUS / "three_layers.tarvelo") as plain:
        x = np.array([0.25, -1.5])
        assert bits(network.forward(x)) == bits(plain.forward(x))
        network.save(tmp_path / "saved.tarvelo")
    assert (tmp_path / "saved.tarvelo").read_bytes() == (CORPUS / "three_layers.tarvelo").read_bytes()


def with_metadata(outputs, keys):
    """A version 2 file of one 2->outputs layer (none when outputs is None)
    whose metadata holds these keys, each with the value "v"."""
    layers = [] if outputs is None else [(2, outputs, 3)]
    body = raw(layers, np.zeros(3 * (outputs or 0)), version=2, checksum=0)[:-4]
    payload = struct.pack("<I", len(keys)) + b"".join(
        struct.pack("<I", len(key.encode())) + key.encode() + struct.pack("<I", 1) + b"v" for key in keys
    )
    body += struct.pack("<III", 1, 3, len(payload)) + payload
    return body + struct.pack("<I", zlib.crc32(body))


TAKE_3 = "whose outputs take 3 labels, label.0 to label.2"


# (outputs, keys, the refusal's detail or None); a refused key is the last
# one listed, so that its offset is known.
LABEL_CASES = {
    "three-outputs": (3, ["label.2", "note", "label.0", "label.1"], None),
    "one-output-two-labels": (1, ["label.1", "label.0"], None),
    "no-label-keys": (1, ["label", "labels.0", "Label.0", "feature.0"], None),
    "one-output-one-label": (1, ["label.0"],
                             "label.1 is missing: the model's outputs take 2 labels, label.0 to label.1"),
    "gap": (3, ["label.0", "label.2"], "label.1 is missing: the model's outputs take 3 labels, label.0 to label.2"),
    "past-the-outputs": (3, ["label.0", "label.3"], f"pair 1's key label.3 is not a label of this model, {TAKE_3}"),
    "leading-zero": (3, ["label.0", "label.01"], f"pair 1's key label.01 is not a label of this model, {TAKE_3}"),
    "sign": (3, ["label.+1"], f"pair 0's key label.+1 is not a label of this model, {TAKE_3}"),
    "other-digits": (3, ["label.\u0661"], f"pair 0's key label.\u0661 is not a label of this model, {TAKE_3}"),
    "nothing-after": (3, ["label."], f"pair 0's key label. is not a label of this model, {TAKE_3}"),
    "past-a-u32": (3, ["label.4294967296"], f"pair 0's key label.4294967296 is not a label of this model, {TAKE_3}"),
    "long": (3, ["label." + "9" * 5000], f"pair 0's key label.{'9' * 5000} is not a label of this model, {TAKE_3}"),
    "escaped": (3, ["label.\x1b[2J"], f"pair 0's key label.\\x1b[2J is not a label of this model, {TAKE_3}"),
    "no-layers": (None, ["label.0"], "pair 0's key label.0 is not a label of this model, which has no outputs"),
}


@pytest.mark.parametrize("outputs, keys, detail", LABEL_CASES.values(), ids=LABEL_CASES.keys())
def test_labels_are_exactly_those_the_outputs_take(outputs, keys, detail):
    data = with_metadata(outputs, keys)
    layers = [] if outputs is None else [(2, outputs, 3)]
    parameters = [] if outputs is None else [(np.zeros((outputs, 2)), np.zeros(outputs))]
    metadata = {key: "v" for key in keys}
    if detail is None:
        assert list(decode(data).metadata) == keys
        assert encode(layers, parameters, metadata=metadata) == data
        return
    error = refusal(data)
    # A missing label is reported at the pair count; a key at its first byte.
    metadata_start = 16 + 12 * len(layers) + 24 * (outputs or 0) + 4 + 8
    key_start = len(data) - 4 - 5 - len(keys[-1].encode())
    assert (error.problem, error.offset, error.detail) == (
        "bad labels", metadata_start if "missing" in detail else key_start, detail)
    with pytest.raises(InvalidArgumentError, match=re.escape(detail)):
        encode(layers, parameters, metadata=metadata)


# Text from a file is shown with its control characters escaped, the same
# table in every host.
@pytest.mark.parametrize(
    "text, shown",
    [
        ("a\nb", "a\\nb"),
        ("\x1b[31m", "\\x1b[31m"),
        ("\\", "\\\\"),
        ("\x85", "\\x85"),  # a C1 control
        ("é", "é"),
        ("\t\r", "\\t\\r"),
        ("\x7f", "\\x7f"),
        ("a\0b", "a\\x00b"),
        ("\0\x1f\x9f\xa0 ~", "\\x00\\x1f\\x9f\xa0 ~"),
        ("\xa0\u2028\U0001f642 label.0", "\xa0\u2028\U0001f642 label.0"),  # above U+009F, as it is
        ("", ""),
    ],
)
def test_control_characters_are_shown_escaped(text, shown):
    assert escape_control(text) == shown
