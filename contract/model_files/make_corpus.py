#!/usr/bin/env python3
"""Writes the corpus of model files that every reader is held to: the C
header (include/tarvelo_model.h), the Python package and the C# binding
each load every file here and must give the outcome listed in
expected.tsv, word for word. The fuzzer of the model file reader starts
from these files too.

    contract/model_files/make_corpus.py          rewrite the files
    contract/model_files/make_corpus.py --check  fail if any is stale

Each case below is the file's bytes and what a reader must make of them,
written out by hand: a reader is never the source of its own expectation.

expected.tsv has one row per (file, options) with tab-separated columns:

    file     the file's name in this folder ("." is this folder itself: a
             directory, which every reader refuses before reading)
    options  "default", or "allow_non_finite" (TARVELO_MODEL_ALLOW_NON_FINITE
             in C, allow_non_finite=True in Python, allowNonFinite: true in C#)
    outcome  "valid" or "refused"
    then, for a valid file:
      layers   each layer as inputs-outputs:activation, separated by spaces
               ("none" for a file without layers)
      digest   FNV-1a (64-bit) of every weight's and bias's eight bytes, little-
               endian, in layer order, as NN_GetWeights gives them back
    or, for a refused one:
      problem  the problem's words ("truncated", "bad checksum", ...)
      offset   the byte offset the message gives ("-" when it gives none)
      message  the whole message after "<file name>: "

Valid files of version 2 check only their network part there (what
Network.load and tarvelo_model_load read). expected_models.tsv holds the
whole model of each version 2 file valid with the default options, as
the model APIs (tarvelo.sklearn.load, tarvelo_model_open, Tarvelo.Model)
see it, one row a file, tab-separated:

    file           the file's name in this folder
    n_in, n_out    layer 0's inputs and the last layer's outputs (0 and 0
                   without layers)
    input shifts, input scales, output shifts, output scales
                   each value's IEEE 754 bits as 16 lower-case hex digits,
                   separated by spaces, in column order; "-" when the file
                   has no such transform, "none" when it has one of width 0
    then one column per metadata pair, in file order: key=value, where
                   each backslash, tab, line feed, carriage return and "="
                   in the key or the value is written as a backslash
                   followed by a backslash, "t", "n", "r" or "=", so the
                   first "=" without a backslash before it ends the key (no
                   columns when the file has no metadata)
"""

from __future__ import annotations

import argparse
import struct
import sys
import zlib
from pathlib import Path
from typing import NamedTuple

HERE = Path(__file__).resolve().parent
MAGIC = b"TARVELO\0"
MAX = 2**31 - 1
SIGMOID, RELU, TANH, LINEAR, BIPOLAR = range(5)


def u32(value: int) -> bytes:
    return struct.pack("<I", value)


def f64(*values: float) -> bytes:
    return struct.pack(f"<{len(values)}d", *values)


def body(layers: list[tuple[int, int, int]], parameters: bytes, version: int = 1, count: int | None = None) -> bytes:
    """Everything before the checksum."""
    table = b"".join(struct.pack("<3I", *layer) for layer in layers)
    return MAGIC + u32(version) + u32(len(layers) if count is None else count) + table + parameters


def sealed(data: bytes) -> bytes:
    return data + u32(zlib.crc32(data))


def ramp(count: int, start: float = 0.0) -> bytes:
    """`count` distinct, exactly representable doubles."""
    return f64(*(start + 0.125 * i - 1.0 for i in range(count)))


# The documented example: one Tanh layer, 2 inputs, 1 output, seed 1.
EXAMPLE = sealed(body([(2, 1, TANH)], f64(-0.7053372338963685, 0.0899232141240987, 0.0)))
# Three layers of 2-3 Relu, 3-2 Sigmoid, 2-1 Linear: the fixture most cases spoil.
THREE = [(2, 3, RELU), (3, 2, SIGMOID), (2, 1, LINEAR)]
THREE_PARAMETERS = ramp(2 * 3 + 3) + ramp(3 * 2 + 2, 0.5) + ramp(2 * 1 + 1, 0.25)
THREE_FILE = sealed(body(THREE, THREE_PARAMETERS))
# The documented example with one bit of its first weight flipped.
FLIPPED = EXAMPLE[:30] + bytes([EXAMPLE[30] ^ 0x10]) + EXAMPLE[31:]
# Offsets in THREE_FILE.
THREE_TABLE_END = 16 + 12 * 3
THREE_LAYER_1 = THREE_TABLE_END + 8 * 9
THREE_LAYER_2 = THREE_LAYER_1 + 8 * 8
THREE_CHECKSUM = THREE_LAYER_2 + 8 * 3


def with_value(data: bytes, offset: int, value: float) -> bytes:
    """`data` (before its checksum) with the double at `offset` replaced."""
    return data[:offset] + f64(value) + data[offset + 8:]


class Valid(NamedTuple):
    layers: str
    digest: str


class Refused(NamedTuple):
    problem: str
    offset: int | None
    detail: str

    def message(self) -> str:
        where = "" if self.offset is None else f" at byte {self.offset}"
        return f"{self.problem}{where}: {self.detail}" if self.detail else f"{self.problem}{where}"


def fnv1a(data: bytes) -> str:
    value = 14695981039346656037
    for byte in data:
        value = ((value ^ byte) * 1099511628211) % 2**64
    return f"{value:016x}"


def valid(data: bytes) -> Valid:
    """The layers and digest of a valid file's network part, read from the
    bytes written above."""
    (count,) = struct.unpack_from("<I", data, 12)
    layers = [struct.unpack_from("<3I", data, 16 + 12 * k) for k in range(count)]
    shape = " ".join(f"{i}-{o}:{a}" for i, o, a in layers) or "none"
    start = 16 + 12 * count
    return Valid(shape, fnv1a(data[start:start + 8 * sum(i * o + o for i, o, _ in layers)]))


NAN_WEIGHT = with_value(body(THREE, THREE_PARAMETERS), THREE_TABLE_END + 8 * 4, float("nan"))
INFINITE_BIAS = with_value(body(THREE, THREE_PARAMETERS), THREE_LAYER_1 + 8 * 7, float("inf"))
NEGATIVE_INFINITE_LAST = with_value(body(THREE, THREE_PARAMETERS), THREE_LAYER_2 + 8 * 2, float("-inf"))
ONE_LAYER_HEADER = MAGIC + u32(1) + u32(1)

# name: (bytes, {options: outcome})
CASES: dict[str, tuple[bytes, dict[str, Valid | Refused]]] = {
    # Valid files.
    "documented_example": (EXAMPLE, {"default": valid(EXAMPLE)}),
    "no_layers": (sealed(body([], b"")), {"default": valid(sealed(body([], b"")))}),
    "three_layers": (THREE_FILE, {"default": valid(THREE_FILE)}),
    "every_activation": (
        sealed(body([(3, 2, SIGMOID), (2, 2, RELU), (2, 3, TANH), (3, 1, LINEAR), (1, 2, BIPOLAR)],
                    ramp(8) + ramp(6, 1) + ramp(9, 2) + ramp(4, 3) + ramp(4, 4))),
        {},
    ),
    "zero_widths": (
        # A layer of 0 inputs or 0 outputs holds no model: no width may go
        # unbacked by the parameters' bytes.
        sealed(body([(0, 2, TANH), (2, 0, LINEAR), (0, 1, SIGMOID)], f64(0.5, -0.25) + f64(-0.0))),
        {"default": Refused("empty layer", 16, "layer 0 has 0 inputs, at least 1")},
    ),
    "zero_outputs_huge_inputs": (
        # 32 bytes declaring 2147483647 inputs: without the rule above, a
        # host would loop over them (a feature name each) for minutes.
        sealed(body([(MAX, 0, LINEAR)], b"")),
        {"default": Refused("empty layer", 20, "layer 0 has 0 outputs, at least 1")},
    ),
    "special_values": (
        # Negative zero, the smallest subnormal and the largest double are finite.
        sealed(body([(1, 2, LINEAR)], f64(-0.0, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308))),
        {},
    ),
    # Non-finite parameters: refused unless the caller allows them.
    "nan_weight": (
        sealed(NAN_WEIGHT),
        {
            "default": Refused("non-finite weight", THREE_TABLE_END + 8 * 4, "layer 0's weight [2, 0] is NaN"),
            "allow_non_finite": valid(sealed(NAN_WEIGHT)),
        },
    ),
    "infinite_bias": (
        sealed(INFINITE_BIAS),
        {
            "default": Refused("non-finite weight", THREE_LAYER_1 + 8 * 7, "layer 1's bias 1 is +infinity"),
            "allow_non_finite": valid(sealed(INFINITE_BIAS)),
        },
    ),
    "negative_infinite_last_bias": (
        sealed(NEGATIVE_INFINITE_LAST),
        {"default": Refused("non-finite weight", THREE_LAYER_2 + 8 * 2, "layer 2's bias 0 is -infinity")},
    ),
    # Shorter than the smallest file.
    "empty": (b"", {"default": Refused("truncated", 0, "a model file has at least 20 bytes, this one has 0")}),
    "nineteen_bytes": (
        sealed(body([], b""))[:19],
        {"default": Refused("truncated", 19, "a model file has at least 20 bytes, this one has 19")},
    ),
    "short_and_not_a_model": (
        b"hello, world\n",
        {"default": Refused("truncated", 13, "a model file has at least 20 bytes, this one has 13")},
    ),
    # The magic.
    "zip_archive": (
        b"PK\x03\x04" + bytes(40),
        {"default": Refused("not a Tarvelo model file", 0, "its first 8 bytes are not TARVELO and a zero byte")},
    ),
    "magic_last_byte": (
        b"TARVELO\n" + EXAMPLE[8:],
        {"default": Refused("not a Tarvelo model file", 7, "its first 8 bytes are not TARVELO and a zero byte")},
    ),
    # The version.
    "version_0": (
        sealed(body([], b"", version=0)),
        {"default": Refused("unknown format version", 8, "version 0, this reader reads versions 1 and 2")},
    ),
    "version_3": (
        sealed(body([], b"", version=3) + u32(0)),
        {"default": Refused("unknown format version", 8, "version 3, this reader reads versions 1 and 2")},
    ),
    # A version 1 file marked version 2: its section count is missing.
    "version_2": (
        sealed(body([(2, 1, TANH)], EXAMPLE[28:52], version=2)),
        {"default": Refused(
            "truncated", 52, "the section count needs 4 bytes, 0 remain before the checksum")},
    ),
    # The layer table: "remain" counts every byte after the header, the
    # checksum's four included.
    "table_missing": (
        ONE_LAYER_HEADER[:12] + u32(1000) + bytes(4),
        {"default": Refused("truncated", 16, "the table of 1000 layers and the checksum need 12004 bytes, 4 remain")},
    ),
    "table_one_byte_short": (
        ONE_LAYER_HEADER + bytes(15),
        {"default": Refused("truncated", 16, "the table of 1 layers and the checksum need 16 bytes, 15 remain")},
    ),
    "largest_layer_count": (
        ONE_LAYER_HEADER[:12] + u32(2**32 - 1) + bytes(40),
        {"default": Refused(
            "truncated", 16, "the table of 4294967295 layers and the checksum need 51539607544 bytes, 40 remain")},
    ),
    # Widths: each at most 2147483647, and so their product.
    "inputs_too_large": (
        sealed(body([(MAX + 1, 1, LINEAR)], b"")),
        {"default": Refused("too large", 16, "layer 0 has 2147483648 inputs, at most 2147483647")},
    ),
    "outputs_too_large": (
        sealed(body([(1, MAX + 1, LINEAR)], b"")),
        {"default": Refused("too large", 20, "layer 0 has 2147483648 outputs, at most 2147483647")},
    ),
    "largest_widths": (
        sealed(body([(2**32 - 1, 2**32 - 1, LINEAR)], b"")),
        {"default": Refused("too large", 16, "layer 0 has 4294967295 inputs, at most 2147483647")},
    ),
    "weights_too_many": (
        sealed(body([(2, 3, RELU), (46341, 46341, LINEAR)], ramp(9))),
        {"default": Refused("too large", 28, "layer 1 is 46341x46341, 2147488281 weights, at most 2147483647")},
    ),
    # The largest layer allowed: it passes the width checks and then does not fit.
    "largest_layer": (
        sealed(body([(MAX, 1, LINEAR)], b"")),
        {"default": Refused(
            "truncated", 28, "layer 0's parameters need 17179869184 bytes, 0 remain before the checksum")},
    ),
    # The parameters: "remain" counts the bytes before the checksum.
    "parameters_one_double_short": (
        sealed(body(THREE, THREE_PARAMETERS[:-8])),
        {"default": Refused(
            "truncated", THREE_LAYER_2, "layer 2's parameters need 24 bytes, 16 remain before the checksum")},
    ),
    "parameters_one_byte_short": (
        sealed(body(THREE, THREE_PARAMETERS[:-1])),
        {"default": Refused(
            "truncated", THREE_LAYER_2, "layer 2's parameters need 24 bytes, 23 remain before the checksum")},
    ),
    # Bytes after the checksum.
    "one_byte_after": (
        EXAMPLE + b"\0",
        {"default": Refused("overlong", 56, "1 byte follows the checksum")},
    ),
    "a_file_after": (
        EXAMPLE + EXAMPLE,
        {"default": Refused("overlong", 56, "56 bytes follow the checksum")},
    ),
    # The checksum.
    "bad_checksum": (
        EXAMPLE[:-4] + u32(zlib.crc32(EXAMPLE[:-4]) ^ 1),
        {"default": Refused("bad checksum", 52, "the file says 0xBDF992FE, its bytes give 0xBDF992FF")},
    ),
    "flipped_weight_bit": (
        FLIPPED,
        {"default": Refused(
            "bad checksum", 52, f"the file says 0xBDF992FF, its bytes give 0x{zlib.crc32(FLIPPED[:52]):08X}")},
    ),
    # Activation codes: 0 to 4.
    "activation_5": (
        sealed(body([(2, 3, RELU), (3, 2, 5), (2, 1, LINEAR)], THREE_PARAMETERS)),
        {"default": Refused("unknown activation", 36, "layer 1 has activation code 5, the codes are 0 to 4")},
    ),
    "largest_activation": (
        sealed(body([(2, 1, 2**32 - 1)], EXAMPLE[28:52])),
        {"default": Refused(
            "unknown activation", 24, "layer 0 has activation code 4294967295, the codes are 0 to 4")},
    ),
    # Each layer's inputs are the previous layer's outputs.
    "layers_do_not_fit": (
        sealed(body([(2, 3, RELU), (2, 2, SIGMOID), (2, 1, LINEAR)], ramp(9) + ramp(6) + ramp(3))),
        {"default": Refused("does not fit", 28, "layer 1 takes 2 inputs, layer 0 gives 3 outputs")},
    ),
    # Checks in their documented order: a file with several faults gets the first.
    "bad_checksum_and_activation": (
        sealed(body([(2, 1, 9)], f64(float("nan"), 0, 0)))[:-1] + b"\0",
        {"default": Refused(
            "bad checksum", 52,
            f"the file says 0x{zlib.crc32(body([(2, 1, 9)], f64(float('nan'), 0, 0))) & 0x00FFFFFF:08X}, "
            f"its bytes give 0x{zlib.crc32(body([(2, 1, 9)], f64(float('nan'), 0, 0))):08X}")},
    ),
    "does_not_fit_and_nan": (
        sealed(body([(2, 1, TANH), (2, 1, TANH)], f64(float("nan"), 0, 0) + f64(0, 0, 0))),
        {"default": Refused("does not fit", 28, "layer 1 takes 2 inputs, layer 0 gives 1 outputs")},
    ),
}
for _name in ("every_activation", "special_values"):
    CASES[_name][1]["default"] = valid(CASES[_name][0])


# Version 2: the network part as in version 1, then the sections.
INPUT, OUTPUT, METADATA = 1, 2, 3


def section(kind: int, payload: bytes, length: int | None = None) -> bytes:
    return u32(kind) + u32(len(payload) if length is None else length) + payload


def transform(shifts: tuple[float, ...], scales: tuple[float, ...]) -> bytes:
    return f64(*shifts) + f64(*scales)


def text(value: str | bytes) -> bytes:
    data = value.encode() if isinstance(value, str) else value
    return u32(len(data)) + data


def metadata(*pairs: tuple[str | bytes, str | bytes]) -> bytes:
    return u32(len(pairs)) + b"".join(text(key) + text(value) for key, value in pairs)


def v2(layers: list[tuple[int, int, int]], parameters: bytes, *sections: bytes, count: int | None = None) -> bytes:
    """A version 2 file's bytes before the checksum."""
    return body(layers, parameters, version=2) + u32(len(sections) if count is None else count) + b"".join(sections)


EXAMPLE_PARAMETERS = EXAMPLE[28:52]
# Offsets in a version 2 file of the documented example's network.
EXAMPLE_SECTIONS = 52  # the section count
EXAMPLE_FIRST = 56  # the first section's head
INPUT_OF_EXAMPLE = section(INPUT, transform((0.5, -1.25), (2.0, 0.1)))
OUTPUT_OF_THREE = section(OUTPUT, transform((273.15,), (-0.001953125,)))
WHOLE_METADATA = metadata(
    ("target", "température (°C)"),
    ("feature.0", "débit"),
    ("feature.1", "Δp"),
    ("estimator", "TarveloRegressor"),
    ("note", "a=b\tc\\d"),
    ("x=y", ""),
)
CLASSIFIER = [(3, 4, RELU), (4, 3, SIGMOID)]
CLASSIFIER_FILE = sealed(v2(
    CLASSIFIER, ramp(16) + ramp(15, 0.5),
    section(INPUT, transform((5.8, 3.0, 3.75), (0.8, 0.4, 1.75))),
    section(METADATA, metadata(
        ("label.0", "setosa"), ("label.1", "versicolor"), ("label.2", "virginica"), ("label_type", "str"),
        ("estimator", "TarveloClassifier"), ("tarvelo.version", "1.0.0"), ("seed", "7"), ("epochs", "200"),
        ("learning_rate", "0.05"))),
))
# Metadata sections in the example's network: the payload starts at 64.
META_PAYLOAD = EXAMPLE_FIRST + 8


def bad_metadata(payload: bytes) -> bytes:
    return sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(METADATA, payload)))


# Labels (step 8c) on networks of one layer of 2 inputs and `outputs`
# outputs; the metadata payload starts at 16 + 12 + 8·3·outputs + 4 + 8.
def labelled(outputs: int, *pairs: tuple[str | bytes, str | bytes]) -> bytes:
    return sealed(v2([(2, outputs, LINEAR)], ramp(3 * outputs), section(METADATA, metadata(*pairs))))


def labels_payload(outputs: int) -> int:
    return 16 + 12 + 8 * 3 * outputs + 4 + 8


# A NaN weight and a zero input scale: step 9 comes before 9a, and
# allow_non_finite skips step 9 only.
NAN_AND_ZERO_SCALE = v2(
    [(2, 1, TANH)], f64(float("nan"), 0.0899232141240987, 0.0), section(INPUT, transform((0.0, 0.0), (1.0, 0.0))))

V2_CASES: dict[str, tuple[bytes, dict[str, Valid | Refused]]] = {
    # Valid version 2 files.
    "v2_no_sections": (sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS)), {}),
    "v2_input_transform": (sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, INPUT_OF_EXAMPLE)), {}),
    "v2_whole_model": (
        sealed(v2(THREE, THREE_PARAMETERS, section(INPUT, transform((1.5, -0.0), (0.25, -3.0))),
                  OUTPUT_OF_THREE, section(METADATA, WHOLE_METADATA))),
        {},
    ),
    "v2_classifier": (CLASSIFIER_FILE, {}),
    # What tarvelo convert writes for a PyTorch Linear(2, 2), Tanh, Linear(2,
    # 1, bias=False): float32 parameters widened exactly, zero biases for
    # the Linear without, and where it came from.
    "v2_imported_from_torch": (
        sealed(v2([(2, 2, TANH), (2, 1, LINEAR)],
                  f64(0.10000000149011612, -0.30000001192092896, 1.5, 0.0, 0.20000000298023224, -2.5)
                  + f64(0.699999988079071, -1.0, 0.0),
                  section(METADATA, metadata(
                      ("source", "torch"), ("source.type", "Sequential"), ("source.names", "0,2"))))),
        {},
    ),
    # Without layers both widths are 0: empty transforms.
    "v2_no_layers": (
        sealed(v2([], b"", section(INPUT, b""), section(OUTPUT, b""), section(METADATA, metadata()))), {}),
    # 5a: the section count.
    "v2_section_count_one_byte_short": (
        sealed(body([(2, 1, TANH)], EXAMPLE_PARAMETERS, version=2) + bytes(3)),
        {"default": Refused(
            "truncated", EXAMPLE_SECTIONS, "the section count needs 4 bytes, 3 remain before the checksum")},
    ),
    # 5b: each section's head, kind, order and payload.
    "v2_section_head_one_byte_short": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, count=1) + u32(INPUT) + bytes(3)),
        {"default": Refused(
            "truncated", EXAMPLE_FIRST, "section 0's head needs 8 bytes, 7 remain before the checksum")},
    ),
    "v2_second_section_missing": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, INPUT_OF_EXAMPLE, count=2)),
        {"default": Refused(
            "truncated", EXAMPLE_FIRST + 40, "section 1's head needs 8 bytes, 0 remain before the checksum")},
    ),
    "v2_section_kind_0": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(0, b""))),
        {"default": Refused("unknown section", EXAMPLE_FIRST, "section 0 has kind 0, the kinds are 1 to 3")},
    ),
    "v2_section_kind_4": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, INPUT_OF_EXAMPLE, section(4, b""))),
        {"default": Refused("unknown section", EXAMPLE_FIRST + 40, "section 1 has kind 4, the kinds are 1 to 3")},
    ),
    "v2_sections_out_of_order": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(OUTPUT, transform((0.0,), (1.0,))), INPUT_OF_EXAMPLE)),
        {"default": Refused("section out of order", EXAMPLE_FIRST + 24, "section 1 has kind 1 after kind 2")},
    ),
    "v2_section_repeated": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, INPUT_OF_EXAMPLE, INPUT_OF_EXAMPLE)),
        {"default": Refused("section out of order", EXAMPLE_FIRST + 40, "section 1 has kind 1 after kind 1")},
    ),
    "v2_section_payload_one_byte_short": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, INPUT_OF_EXAMPLE[:-1], count=1)),
        {"default": Refused(
            "truncated", EXAMPLE_FIRST + 4, "section 0's payload needs 32 bytes, 31 remain before the checksum")},
    ),
    "v2_section_length_largest": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(METADATA, metadata(), 2**32 - 1))),
        {"default": Refused(
            "truncated", EXAMPLE_FIRST + 4,
            "section 0's payload needs 4294967295 bytes, 4 remain before the checksum")},
    ),
    # 6: a section count too small leaves bytes after where the checksum falls.
    "v2_section_count_too_small": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, count=0) + INPUT_OF_EXAMPLE),
        {"default": Refused("overlong", EXAMPLE_FIRST + 4, "40 bytes follow the checksum")},
    ),
    # 8a: a transform has one shift and one scale per column.
    "v2_input_transform_too_short": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(INPUT, transform((0.5,), (2.0,))))),
        {"default": Refused(
            "section does not fit", EXAMPLE_FIRST + 4, "the input transform has 16 bytes, 16 x 2 = 32 expected")},
    ),
    "v2_output_transform_too_long": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, INPUT_OF_EXAMPLE,
                  section(OUTPUT, transform((0.0, 0.0), (1.0, 1.0))))),
        {"default": Refused(
            "section does not fit", EXAMPLE_FIRST + 44, "the output transform has 32 bytes, 16 x 1 = 16 expected")},
    ),
    "v2_transform_without_layers": (
        sealed(v2([], b"", section(INPUT, transform((0.0,), (1.0,))))),
        {"default": Refused("section does not fit", 24, "the input transform has 16 bytes, 16 x 0 = 0 expected")},
    ),
    # 8b: the metadata's pairs, every length within the payload.
    "v2_metadata_pair_count_too_large": (
        bad_metadata(u32(2) + text("k") + text("v")),
        {"default": Refused(
            "bad metadata", META_PAYLOAD, "the pair count 2 needs more bytes than the section has")},
    ),
    "v2_metadata_pair_count_cut": (
        bad_metadata(b"\x01\x00"),
        {"default": Refused("bad metadata", META_PAYLOAD, "the pair count needs 4 bytes, 2 remain")},
    ),
    "v2_metadata_key_length_cut": (
        # The pair count fits (each pair needs 8 bytes at least), but the
        # first pair's long value leaves the second's key length 2 bytes.
        bad_metadata(u32(2) + text("a") + text("hello") + b"\0\0"),
        {"default": Refused("bad metadata", META_PAYLOAD + 18, "pair 1's key length needs 4 bytes, 2 remain")},
    ),
    "v2_metadata_value_length_cut": (
        bad_metadata(u32(2) + text("a") + text("hello") + text("b") + b"\0"),
        {"default": Refused("bad metadata", META_PAYLOAD + 23, "pair 1's value length needs 4 bytes, 1 remain")},
    ),
    "v2_metadata_key_length_one_too_many": (
        bad_metadata(u32(1) + u32(7) + b"k" + u32(1) + b"v"),
        {"default": Refused("bad metadata", META_PAYLOAD + 4, "pair 0's key length 7 exceeds the 6 bytes left")},
    ),
    "v2_metadata_value_length_one_too_many": (
        bad_metadata(u32(1) + text("k") + u32(2) + b"v"),
        {"default": Refused("bad metadata", META_PAYLOAD + 9, "pair 0's value length 2 exceeds the 1 bytes left")},
    ),
    "v2_metadata_key_empty": (
        bad_metadata(metadata(("a", "1"), ("", "2"))),
        {"default": Refused("bad metadata", META_PAYLOAD + 14, "pair 1's key is empty")},
    ),
    "v2_metadata_key_not_utf8": (
        bad_metadata(metadata((b"k\xff", "v"))),
        {"default": Refused("bad metadata", META_PAYLOAD + 8, "pair 0's key is not UTF-8")},
    ),
    "v2_metadata_value_surrogate": (
        # UTF-8 never encodes the surrogates U+D800 to U+DFFF.
        bad_metadata(metadata(("k", b"\xed\xa0\x80"))),
        {"default": Refused("bad metadata", META_PAYLOAD + 13, "pair 0's value is not UTF-8")},
    ),
    "v2_metadata_value_cut_character": (
        bad_metadata(metadata(("k", "°".encode()[:1]))),
        {"default": Refused("bad metadata", META_PAYLOAD + 13, "pair 0's value is not UTF-8")},
    ),
    "v2_metadata_repeated_key": (
        bad_metadata(metadata(("label.0", "a"), ("label.0", "b"))),
        {"default": Refused("bad metadata", META_PAYLOAD + 24, "pair 1 repeats the key label.0")},
    ),
    # A repeated key is quoted with its control characters escaped.
    "v2_metadata_repeated_key_control": (
        bad_metadata(metadata(("a\nb\x1b[31m\\\x85é", "1"), ("a\nb\x1b[31m\\\x85é", "2"))),
        {"default": Refused("bad metadata", META_PAYLOAD + 30, "pair 1 repeats the key a\\nb\\x1b[31m\\\\\\x85é")},
    ),
    # Keys and values are text without U+0000: a key "a\0z" would be "a" to
    # a C string and collide with a key "a".
    "v2_metadata_key_nul": (
        bad_metadata(metadata(("a", "1"), (b"a\0z", "2"))),
        {"default": Refused("bad metadata", META_PAYLOAD + 18, "pair 1's key holds a NUL byte")},
    ),
    "v2_metadata_value_nul": (
        bad_metadata(metadata(("k", b"v\0"))),
        {"default": Refused("bad metadata", META_PAYLOAD + 13, "pair 0's value holds a NUL byte")},
    ),
    # A NUL byte is checked before a repeated key.
    "v2_metadata_repeated_key_nul": (
        bad_metadata(metadata(("k\0", "1"), ("k\0", "2"))),
        {"default": Refused("bad metadata", META_PAYLOAD + 8, "pair 0's key holds a NUL byte")},
    ),
    "v2_metadata_one_byte_after": (
        bad_metadata(metadata(("k", "v")) + b"\0"),
        {"default": Refused("bad metadata", META_PAYLOAD + 14, "1 byte follows the last pair")},
    ),
    "v2_metadata_bytes_after": (
        bad_metadata(metadata() + b"tail"),
        {"default": Refused("bad metadata", META_PAYLOAD + 4, "4 bytes follow the last pair")},
    ),
    # 8c: the labels are exactly label.0 ... label.{C-1}, C being the
    # outputs, or 2 for a single output (its probability is label.1's).
    "v2_labels_gap": (
        labelled(3, ("label.0", "a"), ("label.2", "c")),
        {"default": Refused(
            "bad labels", labels_payload(3),
            "label.1 is missing: the model's outputs take 3 labels, label.0 to label.2")},
    ),
    "v2_label_one_output_one_label": (
        labelled(1, ("estimator", "TarveloClassifier"), ("label.0", "no")),
        {"default": Refused(
            "bad labels", labels_payload(1),
            "label.1 is missing: the model's outputs take 2 labels, label.0 to label.1")},
    ),
    "v2_label_past_outputs": (
        labelled(2, ("label.0", "a"), ("label.1", "b"), ("label.2", "c")),
        {"default": Refused(
            "bad labels", labels_payload(2) + 4 + 2 * 16 + 4,
            "pair 2's key label.2 is not a label of this model, whose outputs take 2 labels, label.0 to label.1")},
    ),
    # The index is canonical decimal: label.01 is no label, even beside a
    # whole set of labels.
    "v2_label_not_canonical": (
        labelled(1, ("label.0", "a"), ("label.1", "b"), ("label.01", "b")),
        {"default": Refused(
            "bad labels", labels_payload(1) + 4 + 2 * 16 + 4,
            "pair 2's key label.01 is not a label of this model, whose outputs take 2 labels, label.0 to label.1")},
    ),
    # A wrong label key is reported before a missing label, escaped.
    "v2_label_control": (
        labelled(2, ("label.1", "b"), ("label.\t", "a")),
        {"default": Refused(
            "bad labels", labels_payload(2) + 4 + 16 + 4,
            "pair 1's key label.\\t is not a label of this model, whose outputs take 2 labels, label.0 to label.1")},
    ),
    "v2_label_without_layers": (
        sealed(v2([], b"", section(METADATA, metadata(("feature.0", "x"), ("label.0", "a"))))),
        {"default": Refused(
            "bad labels", 20 + 8 + 4 + 22,
            "pair 1's key label.0 is not a label of this model, which has no outputs")},
    ),
    # Two labels for one output, the way a two-class classifier is saved.
    "v2_label_two_classes": (labelled(1, ("label.1", "yes"), ("label.0", "no")), {}),
    # A finite scale whose division overflows: the file is valid, and every
    # whole-model predict refuses to apply it to a row of 1.0.
    "v2_input_scale_tiny": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(INPUT, transform((0.0, 0.0), (5e-324, 2.0))))),
        {},
    ),
    # 9a: every transform value finite and every scale non-zero, whatever
    # the options.
    "v2_input_shift_nan": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(INPUT, transform((0.5, float("nan")), (2.0, 0.1))))),
        {
            "default": Refused("bad transform", META_PAYLOAD + 8, "input shift 1 is NaN"),
            "allow_non_finite": Refused("bad transform", META_PAYLOAD + 8, "input shift 1 is NaN"),
        },
    ),
    "v2_input_scale_zero": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(INPUT, transform((0.5, -1.25), (0.0, 0.1))))),
        {"default": Refused("bad transform", META_PAYLOAD + 16, "input scale 0 is 0")},
    ),
    "v2_input_scale_negative_zero": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(INPUT, transform((0.5, -1.25), (2.0, -0.0))))),
        {"default": Refused("bad transform", META_PAYLOAD + 24, "input scale 1 is 0")},
    ),
    "v2_output_shift_infinite": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, INPUT_OF_EXAMPLE,
                  section(OUTPUT, transform((float("inf"),), (1.0,))))),
        {"default": Refused("bad transform", META_PAYLOAD + 40, "output shift 0 is +infinity")},
    ),
    "v2_output_scale_negative_infinite": (
        sealed(v2([(2, 1, TANH)], EXAMPLE_PARAMETERS, section(OUTPUT, transform((1.0,), (float("-inf"),))))),
        {"default": Refused("bad transform", META_PAYLOAD + 8, "output scale 0 is -infinity")},
    ),
    # Checks in their order: the metadata (8b) before the weights (9), the
    # weights before the transforms (9a).
    "v2_bad_metadata_and_nan": (
        sealed(v2([(2, 1, TANH)], f64(float("nan"), 0, 0), section(METADATA, metadata(("k", "v")) + b"\0"))),
        {"default": Refused("bad metadata", META_PAYLOAD + 14, "1 byte follows the last pair")},
    ),
    "v2_nan_and_zero_scale": (
        sealed(NAN_AND_ZERO_SCALE),
        {
            "default": Refused("non-finite weight", 28, "layer 0's weight [0, 0] is NaN"),
            "allow_non_finite": Refused("bad transform", META_PAYLOAD + 24, "input scale 1 is 0"),
        },
    ),
    # A NaN weight is still admitted by allow_non_finite in a version 2 file.
    "v2_nan_weight": (
        sealed(v2([(2, 1, TANH)], f64(float("nan"), 0, 0), INPUT_OF_EXAMPLE)),
        {"default": Refused("non-finite weight", 28, "layer 0's weight [0, 0] is NaN")},
    ),
}
for _name in ("v2_no_sections", "v2_input_transform", "v2_whole_model", "v2_classifier", "v2_imported_from_torch",
              "v2_no_layers", "v2_label_two_classes", "v2_input_scale_tiny"):
    V2_CASES[_name][1]["default"] = valid(V2_CASES[_name][0])
V2_CASES["v2_nan_weight"][1]["allow_non_finite"] = valid(V2_CASES["v2_nan_weight"][0])
CASES.update(V2_CASES)

# A directory where a file is expected: refused before anything is read.
DIRECTORY = (".", "default", Refused("not a regular file", None, "a directory, a device or a pipe holds no model"))


def escaped(text: str) -> str:
    """A metadata key or value as expected_models.tsv writes it."""
    return "".join(ESCAPES.get(character, character) for character in text)


ESCAPES = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r", "=": "\\="}


def model_row(name: str, data: bytes) -> str:
    """The whole-model row of a valid version 2 file, read from the bytes
    written above."""
    (count,) = struct.unpack_from("<I", data, 12)
    layers = [struct.unpack_from("<3I", data, 16 + 12 * k) for k in range(count)]
    n_in, n_out = (layers[0][0], layers[-1][1]) if layers else (0, 0)
    offset = 16 + 12 * count + 8 * sum(i * o + o for i, o, _ in layers)
    (sections,) = struct.unpack_from("<I", data, offset)
    offset += 4
    columns = {INPUT: ["-", "-"], OUTPUT: ["-", "-"]}
    pairs: list[str] = []
    for _ in range(sections):
        kind, length = struct.unpack_from("<2I", data, offset)
        payload = data[offset + 8:offset + 8 + length]
        offset += 8 + length
        if kind == METADATA:
            position = 4
            for _ in range(struct.unpack_from("<I", payload)[0]):
                texts = []
                for _ in range(2):
                    (size,) = struct.unpack_from("<I", payload, position)
                    texts.append(payload[position + 4:position + 4 + size].decode())
                    position += 4 + size
                pairs.append(f"{escaped(texts[0])}={escaped(texts[1])}")
            continue
        bits = [payload[i:i + 8][::-1].hex() for i in range(0, length, 8)]
        half = len(bits) // 2
        columns[kind] = [" ".join(part) or "none" for part in (bits[:half], bits[half:])]
    return "\t".join([f"{name}.tarvelo", str(n_in), str(n_out), *columns[INPUT], *columns[OUTPUT], *pairs])


def model_rows() -> list[str]:
    lines = ["# file\tn_in\tn_out\tinput shifts\tinput scales\toutput shifts\toutput scales\tkey=value ..."]
    for name, (data, outcomes) in CASES.items():
        if data[8:12] == u32(2) and isinstance(outcomes.get("default"), Valid):
            lines.append(model_row(name, data))
    return lines


def rows() -> list[str]:
    lines = ["# file\toptions\toutcome\tlayers or problem\tdigest or offset\tmessage"]
    for name, (_, outcomes) in CASES.items():
        for options, outcome in outcomes.items():
            if isinstance(outcome, Valid):
                lines.append(f"{name}.tarvelo\t{options}\tvalid\t{outcome.layers}\t{outcome.digest}")
            else:
                offset = "-" if outcome.offset is None else str(outcome.offset)
                lines.append(f"{name}.tarvelo\t{options}\trefused\t{outcome.problem}\t{offset}\t{outcome.message()}")
    file, options, refusal = DIRECTORY
    lines.append(f"{file}\t{options}\trefused\t{refusal.problem}\t-\t{refusal.message()}")
    return lines


def wanted() -> dict[Path, bytes]:
    files = {HERE / f"{name}.tarvelo": data for name, (data, _) in CASES.items()}
    files[HERE / "expected.tsv"] = ("\n".join(rows()) + "\n").encode()
    files[HERE / "expected_models.tsv"] = ("\n".join(model_rows()) + "\n").encode()
    return files


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail if a file differs from what this script writes")
    check = parser.parse_args().check
    stale = []
    files = wanted()
    for path, data in files.items():
        if path.exists() and path.read_bytes() == data:
            continue
        if check:
            stale.append(path.name)
        else:
            path.write_bytes(data)
    extra = sorted(p.name for p in HERE.glob("*.tarvelo") if p not in files)
    if check and (stale or extra):
        print(f"model corpus is stale: {', '.join(stale + extra)}; run {Path(__file__).name}", file=sys.stderr)
        return 1
    for name in extra:
        (HERE / name).unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
