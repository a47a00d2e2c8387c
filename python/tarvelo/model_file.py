"""The portable model file (.tarvelo): one network's layers and every weight
and bias, in the byte layout that the C, C# and Python hosts all read and
write (docs/model-file.md in the source tree).

    magic  "TARVELO\\0"                                8 bytes
    u32    format version (1)
    u32    layer count L
    L x (u32 inputs, u32 outputs, u32 activation)
    per layer: outputs*inputs weights (row-major by output), outputs biases,
               all little-endian f64
    u32    CRC-32 (zlib) of every byte before it

encode() and decode() work on bytes only; Network.save and Network.load
use them for files. The same layers and weights always give the same
bytes.
"""

from __future__ import annotations

import struct
import zlib
from typing import NamedTuple, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from .activation import Activation
from .errors import LengthError, InvalidArgumentError, NotASavedNetworkError, WidthMismatchError

MAGIC = b"TARVELO\0"
VERSION = 1
MAX_WIDTH = 2**31 - 1
"""Largest width, and largest weight count of a layer: the weight exports
count in 32-bit ints."""

HEADER_SIZE = 16  # magic, version, layer count
TABLE_ENTRY_SIZE = 12  # inputs, outputs, activation
CHECKSUM_SIZE = 4
MINIMUM_SIZE = HEADER_SIZE + CHECKSUM_SIZE
ACTIVATION_CODES = range(len(Activation))
LINEAR_CODE = 3

_u32 = struct.Struct("<I")
_f64 = np.dtype("<f8")

LayerShape = Tuple[int, int, int]
"""(inputs, outputs, activation code) of one layer."""

Parameters = Tuple[np.ndarray, np.ndarray]
"""(W, b) of one layer: W is outputs x inputs, b has outputs entries."""

BytesLike = Union[bytes, bytearray, memoryview]


class ModelFileError(NotASavedNetworkError):
    """A model file refused by decode() or Network.load: `name` is the
    file, `problem` what is wrong ("not a regular file", "truncated", "not
    a Tarvelo model file", "unknown format version", "too large",
    "overlong", "bad checksum", "unknown activation", "does not fit",
    "non-finite weight"), `offset` the byte where it is (None for "not a
    regular file", refused before anything is read) and `detail` the rest.
    The message is "<name>: <problem> at byte <offset>: <detail>", word for
    word what the C and C# readers say (docs/model-file.md)."""

    def __init__(self, name: str, problem: str, offset: int | None, detail: str) -> None:
        self.name = name
        self.problem = problem
        self.offset = offset
        self.detail = detail
        where = "" if offset is None else f" at byte {offset}"
        super().__init__(f"{name}: {problem}{where}: {detail}")


class Model(NamedTuple):
    """What a model file holds: each layer's shape and its (W, b)."""

    layers: list[LayerShape]
    parameters: list[Parameters]


def encode(layers: Sequence[LayerShape], parameters: Sequence[tuple[npt.ArrayLike, npt.ArrayLike]]) -> bytes:
    """The model file of a network with these layers, (inputs, outputs,
    activation code) each, and these (W, b) arrays, W outputs x inputs.

    Every double is written bit for bit (a NaN keeps its payload, -0.0 its
    sign); non-finite values are written as they are. Codes outside 0..4
    are written as 3, Linear, which is what the library makes of them.
    Raises InvalidArgumentError, WidthMismatchError or LengthError for
    layers that no reader would accept, before anything is built."""
    if len(layers) != len(parameters):
        raise LengthError(f"{len(layers)} layers but {len(parameters)} (W, b) pairs")
    if len(layers) > MAX_WIDTH:
        raise InvalidArgumentError(f"{len(layers)} layers do not fit the file's layer count")
    table = [MAGIC, _u32.pack(VERSION), _u32.pack(len(layers))]
    body: list[bytes] = []
    previous_outputs: int | None = None
    for index, ((inputs, outputs, activation), (W, b)) in enumerate(zip(layers, parameters)):
        inputs, outputs, activation = int(inputs), int(outputs), int(activation)
        if not (0 <= inputs <= MAX_WIDTH and 0 <= outputs <= MAX_WIDTH):
            raise InvalidArgumentError(
                f"layer {index} is {inputs}x{outputs}: widths must be 0 to {MAX_WIDTH}"
            )
        if inputs * outputs > MAX_WIDTH:
            raise InvalidArgumentError(
                f"layer {index} is {inputs}x{outputs}: {inputs * outputs} weights, at most {MAX_WIDTH}"
            )
        if previous_outputs is not None and inputs != previous_outputs:
            raise WidthMismatchError(f"inputs of layer {index}", previous_outputs, inputs)
        previous_outputs = outputs
        weights = np.ascontiguousarray(W, dtype=_f64)
        biases = np.ascontiguousarray(b, dtype=_f64)
        if weights.shape != (outputs, inputs):
            raise LengthError(
                f"W of layer {index} must have shape ({outputs}, {inputs}), got {weights.shape}"
            )
        if biases.shape != (outputs,):
            raise LengthError(f"b of layer {index} must have shape ({outputs},), got {biases.shape}")
        code = activation if activation in ACTIVATION_CODES else LINEAR_CODE
        table.append(struct.pack("<3I", inputs, outputs, code))
        body += [weights.tobytes(), biases.tobytes()]
    data = b"".join(table + body)
    return data + _u32.pack(zlib.crc32(data))


def decode(data: BytesLike, name: str = "model file", *, allow_non_finite: bool = False) -> Model:
    """The layers and (W, b) arrays in a model file's bytes. `name` (the
    file's) goes into the messages.

    Checks, in this order, and raises ModelFileError at the first that
    fails: the length, the magic, the version, that the layer table and
    then each layer's parameters fit in the bytes that remain (and each
    layer's widths and weight count are at most 2147483647), no bytes after
    the checksum, the checksum, each layer's activation code and that its
    inputs match the previous layer's outputs, and, unless
    allow_non_finite, that every weight and bias is finite. Every size is
    checked against the bytes at hand before anything is allocated."""
    data = bytes(data)
    size = len(data)

    def refuse(problem: str, offset: int, detail: str) -> ModelFileError:
        return ModelFileError(name, problem, offset, detail)

    if size < MINIMUM_SIZE:
        raise refuse("truncated", size, f"a model file has at least {MINIMUM_SIZE} bytes, this one has {size}")
    if data[: len(MAGIC)] != MAGIC:
        first = next(i for i in range(len(MAGIC)) if data[i] != MAGIC[i])
        raise refuse("not a Tarvelo model file", first, "its first 8 bytes are not TARVELO and a zero byte")
    (version,) = _u32.unpack_from(data, 8)
    if version != VERSION:
        raise refuse("unknown format version", 8, f"version {version}, this reader reads version {VERSION}")
    (count,) = _u32.unpack_from(data, 12)
    remaining = size - HEADER_SIZE
    needed = TABLE_ENTRY_SIZE * count + CHECKSUM_SIZE
    if needed > remaining:
        raise refuse(
            "truncated", HEADER_SIZE,
            f"the table of {count} layers and the checksum need {needed} bytes, {remaining} remain",
        )

    # Step 5 walks the table once, placing each layer's parameters; nothing
    # is allocated from these numbers until every one has been checked.
    table = [struct.unpack_from("<3I", data, HEADER_SIZE + TABLE_ENTRY_SIZE * k) for k in range(count)]
    offset = HEADER_SIZE + TABLE_ENTRY_SIZE * count
    places = []
    for index, (inputs, outputs, _) in enumerate(table):
        entry = HEADER_SIZE + TABLE_ENTRY_SIZE * index
        if inputs > MAX_WIDTH:
            raise refuse("too large", entry, f"layer {index} has {inputs} inputs, at most {MAX_WIDTH}")
        if outputs > MAX_WIDTH:
            raise refuse("too large", entry + 4, f"layer {index} has {outputs} outputs, at most {MAX_WIDTH}")
        if inputs * outputs > MAX_WIDTH:
            raise refuse(
                "too large", entry,
                f"layer {index} is {inputs}x{outputs}, {inputs * outputs} weights, at most {MAX_WIDTH}",
            )
        needed = 8 * (inputs * outputs + outputs)
        remaining = size - CHECKSUM_SIZE - offset
        if needed > remaining:
            raise refuse(
                "truncated", offset,
                f"layer {index}'s parameters need {needed} bytes, {remaining} remain before the checksum",
            )
        places.append(offset)
        offset += needed

    end = offset + CHECKSUM_SIZE
    if size > end:
        extra = size - end
        raise refuse("overlong", end, f"{extra} byte{'s follow' if extra > 1 else ' follows'} the checksum")
    (stored,) = _u32.unpack_from(data, offset)
    computed = zlib.crc32(memoryview(data)[:offset])
    if stored != computed:
        raise refuse(
            "bad checksum", offset,
            f"the file says 0x{stored:08X}, its bytes give 0x{computed:08X}",
        )

    previous_outputs: int | None = None
    for index, (inputs, outputs, activation) in enumerate(table):
        entry = HEADER_SIZE + TABLE_ENTRY_SIZE * index
        if activation not in ACTIVATION_CODES:
            raise refuse(
                "unknown activation", entry + 8,
                f"layer {index} has activation code {activation}, the codes are 0 to {ACTIVATION_CODES[-1]}",
            )
        if previous_outputs is not None and inputs != previous_outputs:
            raise refuse(
                "does not fit", entry,
                f"layer {index} takes {inputs} inputs, layer {index - 1} gives {previous_outputs} outputs",
            )
        previous_outputs = outputs

    parameters: list[Parameters] = []
    for index, ((inputs, outputs, _), start) in enumerate(zip(table, places)):
        weights = np.frombuffer(data, _f64, inputs * outputs, start)
        biases = np.frombuffer(data, _f64, outputs, start + 8 * inputs * outputs)
        if not allow_non_finite:
            for values, what in ((weights, "weight"), (biases, "bias")):
                bad = np.flatnonzero(~np.isfinite(values))
                if bad.size:
                    position = int(bad[0])
                    where = (
                        f"[{position // inputs}, {position % inputs}]" if what == "weight" else f"{position}"
                    )
                    base = start if what == "weight" else start + 8 * inputs * outputs
                    raise refuse(
                        "non-finite weight", base + 8 * position,
                        f"layer {index}'s {what} {where} is {_non_finite_name(float(values[position]))}",
                    )
        # Copies in native order, writable and independent of `data`.
        parameters.append((weights.astype(np.float64).reshape(outputs, inputs), biases.astype(np.float64)))
    return Model([(int(i), int(o), int(a)) for i, o, a in table], parameters)


def _non_finite_name(value: float) -> str:
    """NaN, +infinity or -infinity, as every reader names them."""
    if value != value:
        return "NaN"
    return "+infinity" if value > 0 else "-infinity"
