"""The portable model file (.tarvelo): one network's layers and every weight
and bias, in the byte layout that the C, C# and Python hosts all read and
write (docs/model-file.md in the source tree).

    magic  "TARVELO\\0"                                8 bytes
    u32    format version (1 or 2)
    u32    layer count L
    L x (u32 inputs, u32 outputs, u32 activation)
    per layer: outputs*inputs weights (row-major by output), outputs biases,
               all little-endian f64
    version 2 only: u32 section count K, then K sections (u32 kind, u32
               length N, N bytes) in increasing kind order: 1 the input
               transform, 2 the output transform, 3 the metadata
    u32    CRC-32 (zlib) of every byte before it

encode() and decode() work on bytes only; Network.save and Network.load
use them for files, and the estimators' save and tarvelo.sklearn.load for
whole models. The same model always gives the same bytes; a model without
transforms and metadata is written as version 1.
"""

from __future__ import annotations

import struct
import zlib
from types import MappingProxyType
from typing import Dict, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._text import escape_control
from .activation import Activation
from .errors import LengthError, InvalidArgumentError, NotASavedNetworkError, WidthMismatchError

MAGIC = b"TARVELO\0"
VERSION = 1
SECTIONS_VERSION = 2
"""The version with sections after the parameters; a model with none is
written as VERSION, so a plain network's bytes never change."""
READABLE_VERSIONS = (VERSION, SECTIONS_VERSION)
INPUT_TRANSFORM, OUTPUT_TRANSFORM, METADATA = 1, 2, 3
SECTION_HEAD_SIZE = 8  # kind, length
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
    "empty layer", "overlong", "bad checksum", "unknown activation", "does
    not fit", "non-finite weight", and in version 2 files "unknown
    section", "section out of order", "section does not fit", "bad
    metadata", "bad labels", "bad transform"), `offset` the byte where it
    is (None for "not a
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


class Transform(NamedTuple):
    """A per-column affine map stored with a model, one shift and one scale
    per column, both float64 arrays.

    As the input transform, a host feeds the network (x - shift) / scale:
    one rounded subtraction, then one rounded division. As the output
    transform, it reports y * scale + shift: the product rounded to a
    double first, then the sum, never fused (NumPy's `y * scale + shift`
    gives exactly these bits)."""

    shift: np.ndarray
    scale: np.ndarray

    def to_inputs(self, x: npt.ArrayLike) -> np.ndarray:
        return (np.asarray(x, dtype=np.float64) - self.shift) / self.scale

    def from_outputs(self, y: npt.ArrayLike) -> np.ndarray:
        return np.asarray(y, dtype=np.float64) * self.scale + self.shift


class Model(NamedTuple):
    """What a model file holds: each layer's shape and its (W, b), and from
    version 2 on the input and output transforms (None when absent) and
    the metadata (key -> value, in file order; empty when absent)."""

    layers: list[LayerShape]
    parameters: list[Parameters]
    input_transform: Optional[Transform] = None
    output_transform: Optional[Transform] = None
    metadata: Mapping[str, str] = MappingProxyType({})  # shared by every Model: read-only


def encode(
    layers: Sequence[LayerShape],
    parameters: Sequence[tuple[npt.ArrayLike, npt.ArrayLike]],
    input_transform: Optional[tuple[npt.ArrayLike, npt.ArrayLike]] = None,
    output_transform: Optional[tuple[npt.ArrayLike, npt.ArrayLike]] = None,
    metadata: Optional[Mapping[str, str]] = None,
) -> bytes:
    """The model file of a network with these layers, (inputs, outputs,
    activation code) each, and these (W, b) arrays, W outputs x inputs;
    encode(*model) writes a decoded Model back.

    With an input or output transform ((shift, scale), one value each per
    input of the first layer / output of the last) or metadata (string
    keys and values, written in the mapping's order), the file is version
    2; without any, version 1, byte for byte what it always was.

    Every double is written bit for bit (a NaN keeps its payload, -0.0 its
    sign); non-finite values are written as they are. Codes outside 0..4
    are written as 3, Linear, which is what the library makes of them.
    Raises InvalidArgumentError, WidthMismatchError or LengthError for
    layers, transforms or metadata that no reader would accept (a layer
    of 0 inputs or outputs, a NUL in a key or value, labels other than
    label.0 to label.{C-1} for C the outputs, or 2 for one output),
    before anything is built."""
    if len(layers) != len(parameters):
        raise LengthError(f"{len(layers)} layers but {len(parameters)} (W, b) pairs")
    if len(layers) > MAX_WIDTH:
        raise InvalidArgumentError(f"{len(layers)} layers do not fit the file's layer count")
    table = [MAGIC, _u32.pack(VERSION), _u32.pack(len(layers))]
    body: list[bytes] = []
    previous_outputs: int | None = None
    for index, ((inputs, outputs, activation), (W, b)) in enumerate(zip(layers, parameters)):
        inputs, outputs, activation = int(inputs), int(outputs), int(activation)
        empty = empty_layer_detail(index, inputs, outputs)
        if empty is not None:
            raise InvalidArgumentError(empty)
        if not (0 < inputs <= MAX_WIDTH and 0 < outputs <= MAX_WIDTH):
            raise InvalidArgumentError(
                f"layer {index} is {inputs}x{outputs}: widths must be 1 to {MAX_WIDTH}"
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
    n_in = int(layers[0][0]) if layers else 0
    n_out = int(layers[-1][1]) if layers else 0
    sections: list[bytes] = []
    for kind, transform, width, what in (
        (INPUT_TRANSFORM, input_transform, n_in, "input"),
        (OUTPUT_TRANSFORM, output_transform, n_out, "output"),
    ):
        if transform is not None:
            payload = _transform_payload(transform, width, what)
            sections.append(_u32.pack(kind) + _u32.pack(len(payload)) + payload)
    if metadata:
        payload = _metadata_payload(metadata, label_count(layers))
        sections.append(_u32.pack(METADATA) + _u32.pack(len(payload)) + payload)
    if sections:
        table[1] = _u32.pack(SECTIONS_VERSION)
        body += [_u32.pack(len(sections)), *sections]
    data = b"".join(table + body)
    return data + _u32.pack(zlib.crc32(data))


def empty_layer_detail(index: int, inputs: int, outputs: int) -> Optional[str]:
    """Why no model file holds layer `index` of these widths, when one of
    them is 0 (None otherwise): the words every writer refuses it with,
    after the file's name."""
    for width, what in ((inputs, "inputs"), (outputs, "outputs")):
        if width == 0:
            return f"layer {index} has 0 {what}, at least 1: a model file holds no empty layer"
    return None


def first_empty_layer(layers: Sequence[LayerShape]) -> Optional[str]:
    """empty_layer_detail of the first layer with a width of 0, or None."""
    for index, (inputs, outputs, _) in enumerate(layers):
        detail = empty_layer_detail(index, int(inputs), int(outputs))
        if detail is not None:
            return detail
    return None


def _transform_payload(transform: tuple[npt.ArrayLike, npt.ArrayLike], width: int, what: str) -> bytes:
    if len(transform) != 2:
        raise LengthError(f"the {what} transform must be (shift, scale), got {len(transform)} arrays")
    shift, scale = (np.ascontiguousarray(values, dtype=_f64) for values in transform)
    for values, name in ((shift, "shift"), (scale, "scale")):
        if values.shape != (width,):
            raise LengthError(f"the {what} transform's {name} must have shape ({width},), got {values.shape}")
        if not np.all(np.isfinite(values)):
            raise InvalidArgumentError(f"the {what} transform's {name} holds NaN or infinities")
    if np.any(scale == 0):
        raise InvalidArgumentError(f"the {what} transform's scale holds a zero")
    return shift.tobytes() + scale.tobytes()


def _metadata_payload(metadata: Mapping[str, str], classes: int) -> bytes:
    parts = [_u32.pack(len(metadata))]
    for key, value in metadata.items():
        if not isinstance(key, str) or not isinstance(value, str):
            raise InvalidArgumentError(f"metadata keys and values are strings, got {key!r}: {value!r}")
        if not key:
            raise InvalidArgumentError("a metadata key is empty")
        if "\0" in key or "\0" in value:
            raise InvalidArgumentError(f"metadata {key!r}: {value!r} holds a NUL character")
        try:
            key_bytes, value_bytes = key.encode("utf-8"), value.encode("utf-8")
        except UnicodeEncodeError as error:
            raise InvalidArgumentError(f"metadata {key!r} is not valid Unicode: {error}") from None
        parts += [_u32.pack(len(key_bytes)), key_bytes, _u32.pack(len(value_bytes)), value_bytes]
    problem = label_problem(list(metadata), classes)
    if problem is not None:
        raise InvalidArgumentError(f"metadata: {problem[1]}")
    return b"".join(parts)


def decode(data: BytesLike, name: str = "model file", *, allow_non_finite: bool = False) -> Model:
    """The layers and (W, b) arrays in a model file's bytes, and a version 2
    file's transforms and metadata. `name` (the file's) goes into the
    messages.

    Checks, in this order, and raises ModelFileError at the first that
    fails: the length, the magic, the version, that the layer table and
    then each layer's parameters fit in the bytes that remain (and each
    layer's widths are 1 to 2147483647, its weight count at most
    2147483647), no bytes after the checksum, the checksum, each layer's
    activation code and that its inputs match the previous layer's
    outputs, and, unless allow_non_finite, that every weight and bias is
    finite. A version 2 file's sections are placed (kinds 1 to 3, in
    increasing order, each fitting before the checksum) right after the
    layers' parameters; once the checksum matches, each transform's
    length is checked against its width and the metadata parsed (UTF-8
    without NUL, keys unique) and its labels held to the outputs (label.0
    to label.{C-1}, C = 2 for one output), before the weights; last,
    whatever allow_non_finite says, every transform value must be finite
    and every scale non-zero. Every size is checked against the bytes at
    hand before anything is allocated, and every key or value quoted in a
    message has its control characters escaped."""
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
    if version not in READABLE_VERSIONS:
        raise refuse("unknown format version", 8, f"version {version}, this reader reads versions 1 and 2")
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
        # A layer of 0 inputs or outputs would let a width stand without
        # a single parameter behind it; with both at least 1, every width
        # is backed by 8 bytes of the file.
        for field, width, what in ((entry, inputs, "inputs"), (entry + 4, outputs, "outputs")):
            if width == 0:
                raise refuse("empty layer", field, f"layer {index} has 0 {what}, at least 1")
            if width > MAX_WIDTH:
                raise refuse("too large", field, f"layer {index} has {width} {what}, at most {MAX_WIDTH}")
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

    # Steps 5a and 5b: the sections' heads, each placed in the bytes before
    # the checksum; their payloads are read after the checksum matches.
    sections: list[tuple[int, int, int]] = []  # kind, offset of the head, payload length
    if version == SECTIONS_VERSION:
        remaining = size - CHECKSUM_SIZE - offset
        if remaining < 4:
            raise refuse(
                "truncated", offset,
                f"the section count needs 4 bytes, {remaining} remain before the checksum",
            )
        (section_count,) = _u32.unpack_from(data, offset)
        offset += 4
        previous_kind = 0
        for index in range(section_count):
            remaining = size - CHECKSUM_SIZE - offset
            if remaining < SECTION_HEAD_SIZE:
                raise refuse(
                    "truncated", offset,
                    f"section {index}'s head needs {SECTION_HEAD_SIZE} bytes, {remaining} remain before the checksum",
                )
            kind, length = struct.unpack_from("<2I", data, offset)
            if not INPUT_TRANSFORM <= kind <= METADATA:
                raise refuse(
                    "unknown section", offset,
                    f"section {index} has kind {kind}, the kinds are {INPUT_TRANSFORM} to {METADATA}",
                )
            if kind <= previous_kind:
                raise refuse(
                    "section out of order", offset, f"section {index} has kind {kind} after kind {previous_kind}"
                )
            remaining -= SECTION_HEAD_SIZE
            if length > remaining:
                raise refuse(
                    "truncated", offset + 4,
                    f"section {index}'s payload needs {length} bytes, {remaining} remain before the checksum",
                )
            sections.append((kind, offset, length))
            previous_kind = kind
            offset += SECTION_HEAD_SIZE + length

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

    widths = {INPUT_TRANSFORM: table[0][0] if table else 0, OUTPUT_TRANSFORM: table[-1][1] if table else 0}
    transforms: Dict[int, tuple[int, int]] = {}  # kind -> (offset of the values, width)
    metadata: Dict[str, str] = {}
    for kind, head, length in sections:
        if kind == METADATA:
            pairs = _metadata(data, head + SECTION_HEAD_SIZE, length, refuse)
            # label_count's rule: two labels for one output, else one an output.
            labels = label_problem(list(pairs), 2 if widths[OUTPUT_TRANSFORM] == 1 else widths[OUTPUT_TRANSFORM])
            if labels is not None:
                pair, detail = labels
                offset = head + SECTION_HEAD_SIZE if pair is None else list(pairs.values())[pair][1]
                raise refuse("bad labels", offset, detail)
            metadata = {key: value for key, (value, _) in pairs.items()}
            continue
        width = widths[kind]
        if length != 16 * width:
            raise refuse(
                "section does not fit", head + 4,
                f"the {_TRANSFORM_NAMES[kind]} transform has {length} bytes, 16 x {width} = {16 * width} expected",
            )
        transforms[kind] = (head + SECTION_HEAD_SIZE, width)

    parameters: list[Parameters] = []
    for index, ((inputs, outputs, _), start) in enumerate(zip(table, places)):
        weights = np.frombuffer(data, _f64, inputs * outputs, start)
        biases = np.frombuffer(data, _f64, outputs, start + 8 * inputs * outputs)
        if not allow_non_finite:
            non_finite = first_non_finite(index, weights, biases, inputs)
            if non_finite is not None:
                detail, position = non_finite
                raise refuse("non-finite weight", start + 8 * position, detail)
        # Copies in native order, writable and independent of `data`.
        parameters.append((weights.astype(np.float64).reshape(outputs, inputs), biases.astype(np.float64)))

    # Step 9a, whatever allow_non_finite says: a transform that cannot be
    # applied is no model at all.
    found: Dict[int, Transform] = {}
    for kind, (start, width) in transforms.items():
        what = _TRANSFORM_NAMES[kind]
        values = np.frombuffer(data, _f64, 2 * width, start)
        bad = ~np.isfinite(values)
        bad[width:] |= values[width:] == 0
        positions = np.flatnonzero(bad)
        if positions.size:
            position = int(positions[0])
            value = float(values[position])
            part, column = ("shift", position) if position < width else ("scale", position - width)
            problem = "0" if value == 0 else _non_finite_name(value)
            raise refuse("bad transform", start + 8 * position, f"{what} {part} {column} is {problem}")
        copy = values.astype(np.float64)
        found[kind] = Transform(copy[:width], copy[width:])
    return Model(
        [(int(i), int(o), int(a)) for i, o, a in table],
        parameters,
        found.get(INPUT_TRANSFORM),
        found.get(OUTPUT_TRANSFORM),
        metadata,
    )


_TRANSFORM_NAMES = {INPUT_TRANSFORM: "input", OUTPUT_TRANSFORM: "output"}


def _metadata(data: bytes, start: int, length: int, refuse) -> Dict[str, tuple[str, int]]:
    """The pairs of a metadata section whose payload is data[start:start +
    length], key -> (value, offset of the key's first byte), checked as
    step 8b says: each length against the payload's bytes left after it,
    keys non-empty, everything UTF-8 without NUL, keys unique, nothing
    left over."""
    end = start + length
    if length < 4:
        raise refuse("bad metadata", start, f"the pair count needs 4 bytes, {length} remain")
    (count,) = _u32.unpack_from(data, start)
    if count > (length - 4) // 8:
        # Every pair needs its two lengths at least.
        raise refuse("bad metadata", start, f"the pair count {count} needs more bytes than the section has")
    position = start + 4
    pairs: Dict[str, tuple[str, int]] = {}
    for index in range(count):
        texts = []
        key_offset = position + 4
        for part in ("key", "value"):
            if end - position < 4:
                raise refuse(
                    "bad metadata", position,
                    f"pair {index}'s {part} length needs 4 bytes, {end - position} remain",
                )
            (size,) = _u32.unpack_from(data, position)
            left = end - position - 4
            if size > left:
                raise refuse(
                    "bad metadata", position, f"pair {index}'s {part} length {size} exceeds the {left} bytes left"
                )
            if part == "key" and size == 0:
                raise refuse("bad metadata", position, f"pair {index}'s key is empty")
            position += 4
            try:
                text = data[position:position + size].decode("utf-8")
            except UnicodeDecodeError:
                raise refuse("bad metadata", position, f"pair {index}'s {part} is not UTF-8") from None
            # C reads keys and values as zero-terminated strings: a NUL
            # would end the text early there and not here.
            if "\0" in text:
                raise refuse("bad metadata", position, f"pair {index}'s {part} holds a NUL byte")
            if part == "key" and text in pairs:
                raise refuse("bad metadata", position, f"pair {index} repeats the key {escape_control(text)}")
            texts.append(text)
            position += size
        pairs[texts[0]] = (texts[1], key_offset)
    if position < end:
        extra = end - position
        raise refuse("bad metadata", position, f"{extra} byte{'s follow' if extra > 1 else ' follows'} the last pair")
    return pairs


LABEL_PREFIX = "label."


def label_count(layers: Sequence[LayerShape]) -> int:
    """How many labels a classifier of these layers has: one per output, and
    two for a single output (the probability of label.1); 0 without
    layers."""
    if not layers:
        return 0
    outputs = int(layers[-1][1])
    return 2 if outputs == 1 else outputs


def label_index(key: str) -> Optional[int]:
    """i for a key label.i, i in canonical decimal (no sign, no leading
    zero, ASCII digits only); None for any other key."""
    if not key.startswith(LABEL_PREFIX):
        return None
    digits = key[len(LABEL_PREFIX):]
    # At most 10 digits: no model has more outputs than a u32 counts, and
    # int() of a long string costs more than the text is worth.
    if not 0 < len(digits) <= 10 or not all("0" <= c <= "9" for c in digits):
        return None
    if digits[0] == "0" and len(digits) > 1:
        return None
    return int(digits)


def label_problem(keys: Sequence[str], classes: int) -> Optional[tuple[Optional[int], str]]:
    """Step 8c over a model's metadata keys, in file order: None when they
    hold no label key, or exactly label.0 to label.{classes - 1}; else
    (p, why) for pair p's key, the first label key that is not one of
    them, or (None, why) for the first of them missing."""
    found = 0
    for index, key in enumerate(keys):
        if not key.startswith(LABEL_PREFIX):
            continue
        position = label_index(key)
        if position is None or position >= classes:
            if classes:
                take = f"whose outputs take {classes} labels, label.0 to label.{classes - 1}"
            else:
                take = "which has no outputs"
            return index, f"pair {index}'s key {escape_control(key)} is not a label of this model, {take}"
        found += 1
    if found == 0 or found == classes:
        return None
    present = set(keys)
    missing = next(i for i in range(classes) if f"{LABEL_PREFIX}{i}" not in present)
    take = f"the model's outputs take {classes} labels, label.0 to label.{classes - 1}"
    return None, f"label.{missing} is missing: {take}"


def first_non_finite(index: int, weights: np.ndarray, biases: np.ndarray, inputs: int) -> Optional[tuple[str, int]]:
    """The first NaN or infinite value of layer `index`, its weights (flat,
    row-major by output) before its biases: (the readers' detail, "layer
    k's weight [i, j] is NaN", and its place among the layer's parameters,
    counted in doubles); None when all are finite."""
    for values, what, before in ((weights, "weight", 0), (biases, "bias", weights.size)):
        bad = np.flatnonzero(~np.isfinite(values))
        if bad.size:
            position = int(bad[0])
            where = f"[{position // inputs}, {position % inputs}]" if what == "weight" else f"{position}"
            name = _non_finite_name(float(values.reshape(-1)[position]))
            return f"layer {index}'s {what} {where} is {name}", before + position
    return None


def _non_finite_name(value: float) -> str:
    """NaN, +infinity or -infinity, as every reader names them."""
    if value != value:
        return "NaN"
    return "+infinity" if value > 0 else "-infinity"
