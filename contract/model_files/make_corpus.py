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
    """The layers and digest of a valid file, read from the bytes written above."""
    (count,) = struct.unpack_from("<I", data, 12)
    layers = [struct.unpack_from("<3I", data, 16 + 12 * k) for k in range(count)]
    shape = " ".join(f"{i}-{o}:{a}" for i, o, a in layers) or "none"
    return Valid(shape, fnv1a(data[16 + 12 * count:-4]))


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
        # A layer without inputs has only biases; one without outputs has nothing.
        sealed(body([(0, 2, TANH), (2, 0, LINEAR), (0, 1, SIGMOID)], f64(0.5, -0.25) + f64(-0.0))),
        {},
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
        {"default": Refused("unknown format version", 8, "version 0, this reader reads version 1")},
    ),
    "version_2": (
        sealed(body([(2, 1, TANH)], EXAMPLE[28:52], version=2)),
        {"default": Refused("unknown format version", 8, "version 2, this reader reads version 1")},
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
for _name in ("every_activation", "zero_widths", "special_values"):
    CASES[_name][1]["default"] = valid(CASES[_name][0])

# A directory where a file is expected: refused before anything is read.
DIRECTORY = (".", "default", Refused("not a regular file", None, "a directory, a device or a pipe holds no model"))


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
