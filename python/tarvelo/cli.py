"""The `tarvelo` command, installed with the package: looks into model files,
predicts with them and converts them, without writing any Python.

    tarvelo info FILE
        The file's format version, layers, parameter count, transforms,
        metadata and checksum; a damaged file's refusal, word for word as
        every reader words it. Keys and values are shown with their control
        characters escaped (a line feed as \\n, ESC as \\x1b, a backslash as
        \\\\), so that no file can forge a line or reach the terminal.
    tarvelo predict FILE DATA.csv [-o OUT.csv] [--delimiter D]
        One prediction per row of DATA.csv ("-": standard input), as CSV on
        standard output (or in OUT.csv; "-": standard output): the input
        transform, the network and the output transform, applied as every
        host applies them. A classifier's file (one with labels) gives each
        row's label, escaped as info shows it; any other gives its outputs,
        written so that they read back as the very same doubles.
        The delimiter is D when given ("tab" for a tab), else a comma,
        unless the first line holds no comma and a semicolon or a tab (the
        first of them it holds). The first row is a header when none of its
        fields is a number: it must then name each of the model's features
        (its feature.0, feature.1... metadata) once, in any order, and the
        columns are taken by those names; a model without feature names
        takes no header, only its columns in order. A first row mixing
        numbers and text is refused, as is an input without rows, a row of
        the wrong width, and a value that is not a finite number or that
        the input transform takes to infinity; lines count from 1.
    tarvelo convert IN OUT [--activations A] [--logits] [--allow-external-data]
        Writes the model in IN to OUT, in the format OUT's suffix names:
        .tarvelo, .onnx or .npz. IN is told by its content: a model file,
        an ONNX model (named .onnx; data in other files only with
        --allow-external-data, and only from the model's own folder), a
        TorchScript module or a state dict (.pt; a state dict with its
        activations, --activations relu,relu,linear), or an .npz archive.

Every failure is one line on standard error and a non-zero exit status: 2
for bad arguments, 1 for anything else. When the reader of the output goes
away (`tarvelo predict ... | head -1`), the command ends quietly, as
standard tools do. Also runs as `python -m tarvelo.cli`.
"""

from __future__ import annotations

import argparse
import csv
import io
import math
import os
import re
import sys
import zlib
from typing import Dict, List, NamedTuple, NoReturn, Optional, Sequence, TextIO, Tuple

import numpy as np

from . import model_file as _model_file
from ._text import escape_control
from .activation import Activation
from .errors import TarveloError
from .network import Network
from .persistence import _read_all, network_from_model, save_bytes

PROGRAM = "tarvelo"
STANDARD_STREAM = "-"
OUTPUT_SUFFIXES = (".tarvelo", ".onnx", ".npz")


class _Refusal(Exception):
    """A problem with the command's input, reported on one line."""


class _UsageError(Exception):
    """Arguments the command cannot use, reported on one line, exit 2."""


class _Parser(argparse.ArgumentParser):
    """argparse, with its errors on one line: the message and where the
    usage is, instead of the usage itself."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def _shown(text: str, limit: int = 80) -> str:
    """Text from a file, escaped, and cut short if long: a message stays
    one readable line."""
    cut = text if len(text) <= limit else text[:limit]
    return escape_control(cut) + ("..." if cut is not text else "")


def _labels(model: _model_file.Model) -> List[str]:
    """A classifier's labels, label.0 to label.{C-1} (the reader has held
    them to the outputs); none for any other model."""
    if f"{_model_file.LABEL_PREFIX}0" not in model.metadata:
        return []
    return [model.metadata[f"{_model_file.LABEL_PREFIX}{i}"] for i in range(_model_file.label_count(model.layers))]


def _features(metadata, width: int) -> Optional[List[str]]:
    """The model's feature names, feature.0 to feature.{width-1}, or None
    when it does not name them all."""
    names = []
    for j in range(width):
        name = metadata.get(f"feature.{j}")
        if name is None:
            return None
        names.append(str(name))
    return names or None


def info(path: str, out: TextIO) -> None:
    data, name = _read_all(path)
    model = _model_file.decode(data, name, allow_non_finite=True)
    version = int.from_bytes(data[8:12], "little")
    lines = [f"file: {escape_control(name)}", f"format version: {version}", f"layers: {len(model.layers)}"]
    for index, (inputs, outputs, code) in enumerate(model.layers):
        lines.append(f"  {index}: {inputs} -> {outputs} {Activation(code).label}")
    count = sum(inputs * outputs + outputs for inputs, outputs, _ in model.layers)
    finite = all(np.isfinite(W).all() and np.isfinite(b).all() for W, b in model.parameters)
    unread = "" if finite else " (some NaN or infinite: readers refuse them unless allowed)"
    lines.append(f"parameters: {count}{unread}")
    for what, transform in (("input", model.input_transform), ("output", model.output_transform)):
        if transform is None:
            lines.append(f"{what} transform: none")
        else:
            lines.append(f"{what} transform: {_count(len(transform.shift), 'column')}")
            for column, (shift, scale) in enumerate(zip(transform.shift.tolist(), transform.scale.tolist())):
                lines.append(f"  {column}: shift {shift!r}, scale {scale!r}")
    lines.append(f"metadata: {_count(len(model.metadata), 'pair')}")
    lines += [f"  {escape_control(key)}: {escape_control(value)}" for key, value in model.metadata.items()]
    # decode has refused any file whose checksum does not match its bytes.
    lines.append(f"checksum: 0x{zlib.crc32(data[:-4]):08X}, matches the file's bytes")
    out.write("".join(line + "\n" for line in lines))


def _count(number: int, thing: str) -> str:
    return f"{number} {thing}{'' if number == 1 else 's'}"


# A number as the CSV files this tool reads write them: decimal, with an
# optional exponent, or nan / inf / infinity (refused later, by name).
# Stricter than float(), which also takes "1_000" and other spellings.
_NUMBER = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|nan|inf|infinity)",
                     re.IGNORECASE | re.ASCII)


def _is_number(text: str) -> bool:
    return _NUMBER.fullmatch(text) is not None


def _delimiter(text: str) -> str:
    """A comma, unless the first line that is not blank holds none and
    holds a semicolon or a tab: then the first of them in it."""
    first = next((line for line in io.StringIO(text, newline="") if line.strip()), "")
    if "," in first:
        return ","
    found = [(first.index(mark), mark) for mark in (";", "\t") if mark in first]
    return min(found)[1] if found else ","


class _Rows(NamedTuple):
    """A CSV's data, read for a model: the values in the model's column
    order, each row's line (from 1) and each model column's column in the
    file (from 0)."""

    values: np.ndarray
    lines: List[int]
    columns: List[int]


def _decode_text(data: bytes, source: str) -> str:
    """The CSV's text: UTF-8, after a byte order mark if it has one."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise _Refusal(f"{source} line {line}: not UTF-8 text (byte 0x{data[error.start]:02x})") from None


def _read_rows(text: str, source: str, features: Optional[List[str]], width: int, delimiter: str) -> _Rows:
    """The rows of a CSV for a model of `width` inputs, with the header
    and number rules of this module's docstring."""
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=delimiter)
    values: List[List[float]] = []
    lines: List[int] = []
    columns: Optional[List[int]] = None  # the file's column of each model column
    end = 0
    try:
        for row in reader:
            line, end = end + 1, reader.line_num  # a quoted field may span lines
            fields = [field.strip() for field in row]
            if not any(fields):
                continue
            if columns is None:
                numbers = [_is_number(field) for field in fields]
                if not any(numbers):
                    columns = _header_columns(fields, source, line, features, width)
                    continue
                columns = list(range(width))
                if not all(numbers):
                    column = numbers.index(False)
                    raise _Refusal(
                        f"{source} line {line}, column {column + 1}: {_not_a_number(fields[column])} (a first row is"
                        " a header only when none of its fields is a number)")
            if len(fields) != width:
                raise _Refusal(f"{source} line {line}: {_count(len(fields), 'field')}, the model takes"
                               f" {_count(width, 'input')}")
            values.append(_row_values(fields, columns, source, line))
            lines.append(line)
    except csv.Error as error:
        raise _Refusal(f"{source} line {reader.line_num}: {error}") from None
    if not values:
        raise _Refusal(f"{source}: no rows of data to predict")
    assert columns is not None
    return _Rows(np.array(values, dtype=np.float64).reshape(len(values), width), lines, columns)


def _not_a_number(field: str) -> str:
    return "the field is empty, not a number" if not field else f"{_shown(field)} is not a number"


def _row_values(fields: List[str], columns: List[int], source: str, line: int) -> List[float]:
    """The numbers of one data row, in the model's column order; the
    leftmost bad field of the file is the one named."""
    numbers = [0.0] * len(fields)
    for column, field in enumerate(fields):
        if not _is_number(field):
            raise _Refusal(f"{source} line {line}, column {column + 1}: {_not_a_number(field)}")
        number = float(field)
        if not math.isfinite(number):
            raise _Refusal(f"{source} line {line}, column {column + 1}: {_shown(field)} is not a finite number")
        numbers[column] = number
    return [numbers[column] for column in columns]


def _header_columns(
    names: List[str], source: str, line: int, features: Optional[List[str]], width: int
) -> List[int]:
    """The file's column of each of the model's features, from a header
    that names each of them once."""
    if features is None:
        raise _Refusal(
            f"{source} line {line}: a header ({_shown(', '.join(names), 40)}), but the model names no features"
            f" (feature.0 to feature.{width - 1} in its metadata): give its {_count(width, 'column')} without a"
            " header, in the model's order")
    wanted = [name.strip() for name in features]
    listed = _listed(wanted)
    index: Dict[str, int] = {}
    for j, name in enumerate(wanted):
        if name in index:
            raise _Refusal(f"{source} line {line}: the model names two features {_shown(name)}, so a header cannot"
                           " tell them apart: give the columns without a header, in the model's order")
        index[name] = j
    found: Dict[str, int] = {}
    for column, name in enumerate(names):
        if name not in index:
            shown = _shown(name) if name else "an empty name"
            raise _Refusal(f"{source} line {line}, column {column + 1}: {shown} is not one of the model's"
                           f" features ({listed})")
        if name in found:
            raise _Refusal(f"{source} line {line}, column {column + 1}: {_shown(name)} is named twice (column"
                           f" {found[name] + 1} too)")
        found[name] = column
    for name in wanted:
        if name not in found:
            raise _Refusal(f"{source} line {line}: the header does not name the feature {_shown(name)}; it names"
                           f" each of the model's features once ({listed})")
    return [found[name] for name in wanted]


def _listed(names: List[str], most: int = 8) -> str:
    shown = ", ".join(_shown(name, 40) for name in names[:most])
    return shown if len(names) <= most else f"{shown}... ({len(names)} in all)"


def _network_inputs(model: _model_file.Model, rows: _Rows, source: str) -> np.ndarray:
    """The network's inputs for the rows: the input transform applied, and
    refused at the first value (by line, then by the file's column) that
    it takes to infinity: (x - shift) / scale overflows for a tiny scale,
    and no host predicts from it."""
    if model.input_transform is None:
        return rows.values
    with np.errstate(over="ignore", invalid="ignore"):
        inputs = model.input_transform.to_inputs(rows.values)
    bad = ~np.isfinite(inputs)
    if not bad.any():
        return inputs
    row = int(np.flatnonzero(bad.any(axis=1))[0])
    j = min(np.flatnonzero(bad[row]).tolist(), key=lambda k: rows.columns[k])
    value = float(inputs[row, j])
    gives = "NaN" if value != value else "+infinity" if value > 0 else "-infinity"
    raise _Refusal(f"{source} line {rows.lines[row]}, column {rows.columns[j] + 1}: the input transform gives {gives}")


def predictions(model: _model_file.Model, network: Network, inputs: np.ndarray) -> np.ndarray:
    """The model's outputs for the network's inputs (_network_inputs): the
    network, then the output transform (product rounded before the sum)."""
    outputs = network.forward(inputs).reshape(len(inputs), -1)
    if model.output_transform is not None:
        outputs = model.output_transform.from_outputs(outputs)
    return outputs


def chosen_labels(model: _model_file.Model, outputs: np.ndarray, labels: Sequence[str]) -> List[str]:
    """Each row's label as TarveloClassifier.predict chooses it: each output
    placed on its activation's range and clipped to [0, 1]; one output is
    the probability of the second of two labels, several are one per label,
    the first of equals winning."""
    bipolar = Activation(model.layers[-1][2]) in (Activation.TANH, Activation.BIPOLAR_SIGMOID)
    low = -1.0 if bipolar else 0.0
    scores = np.clip((outputs - low) / (1.0 - low), 0.0, 1.0)
    if scores.shape[1] == 1:
        scores = np.hstack([1.0 - scores, scores])
    return [labels[int(index)] for index in np.argmax(scores, axis=1)]


def _read_input(data_path: str) -> Tuple[bytes, str]:
    """(the bytes, the name for messages) of the CSV: a file, or standard
    input for "-"."""
    if data_path == STANDARD_STREAM:
        return sys.stdin.buffer.read(), "standard input"
    with open(data_path, "rb") as file:
        return file.read(), data_path


def predict(path: str, data_path: str, out: TextIO, delimiter: Optional[str] = None) -> None:
    model_bytes, name = _read_all(path)
    model = _model_file.decode(model_bytes, name)
    if not model.layers:
        raise _Refusal(f"{name}: a model without layers predicts nothing")
    width = model.layers[0][0]
    data, source = _read_input(data_path)
    text = _decode_text(data, source)
    del data
    rows = _read_rows(text, source, _features(model.metadata, width), width,
                      delimiter if delimiter is not None else _delimiter(text))
    del text
    inputs = _network_inputs(model, rows, source)
    with network_from_model(Network, model) as network:
        outputs = predictions(model, network, inputs)
    labels = _labels(model)
    writer = csv.writer(out, lineterminator="\n")
    if labels:
        writer.writerow(["label"])
        writer.writerows([escape_control(label)] for label in chosen_labels(model, outputs, labels))
    else:
        writer.writerow([f"output.{i}" for i in range(outputs.shape[1])])
        writer.writerows([repr(value) for value in row] for row in outputs.tolist())


def convert(source: str, target: str, activations: Optional[str], logits: bool,
            allow_external_data: bool = False) -> None:
    """Writes the model in `source` to `target`, in the format its suffix
    names."""
    from . import convert as _convert

    suffix = os.path.splitext(target)[1].lower()
    if suffix not in OUTPUT_SUFFIXES:
        raise _UsageError(f"{target}: the output's suffix names its format: .tarvelo (a model file), .onnx or .npz")
    names = None if activations is None else [name.strip() for name in activations.split(",")]
    model = _convert.read_any(source, names, logits=logits, allow_external_data=allow_external_data)
    if suffix == ".tarvelo":
        _convert.to_model_file(model, target)
    elif suffix == ".onnx":
        _convert.to_onnx_file(model, target)
    else:
        # An .npz has no room for metadata either; the transforms change
        # the predictions, so losing them is refused.
        if model.input_transform is not None or model.output_transform is not None:
            raise _Refusal(f"{source}: an .npz archive holds the network only, not the model's input and"
                           " output transforms: write a .tarvelo model file")
        with model.to_network() as network:
            network.save(target)


def _delimiter_argument(text: str) -> str:
    """One character that cannot be part of a number or a line, or "tab"."""
    if text.lower() in ("tab", "\\t"):
        return "\t"
    if len(text) != 1 or text in "\r\n\".+-" or text.isalnum():
        raise argparse.ArgumentTypeError(f"{escape_control(text)} is not a delimiter: give one character, such as"
                                         " , or ; or tab")
    return text


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROGRAM, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True, metavar="command")
    show = commands.add_parser("info", help="show what a model file holds")
    show.add_argument("file")
    run = commands.add_parser("predict", help="predict the rows of a CSV file")
    run.add_argument("file")
    run.add_argument("data", help="CSV file of inputs, one row per sample; - reads standard input")
    run.add_argument("-o", "--output", help="CSV file to write; - or none: standard output")
    run.add_argument("--delimiter", type=_delimiter_argument,
                     help="the CSV's delimiter (default: a comma, or the ; or tab of a first line without commas)")
    change = commands.add_parser(
        "convert", help="convert a .onnx, .pt (TorchScript or state dict), .tarvelo or .npz model to .tarvelo,"
                        " .onnx or .npz")
    change.add_argument("input")
    change.add_argument("output", help="the file to write, its format named by its suffix: .tarvelo, .onnx, .npz")
    change.add_argument("--activations", help="a .pt state dict's activations, one per layer: relu,relu,linear")
    change.add_argument("--logits", action="store_true", help="import an ONNX graph's logits before its Softmax")
    change.add_argument("--allow-external-data", action="store_true",
                        help="read an ONNX model's tensors stored in other files (only files in its own folder)")
    return parser


def _write_out(text: str) -> None:
    """Writes `text` to standard output, all of it: through the file
    descriptor, write after write, since a buffered stream may take part
    of a large write and drop the rest when a signal arrives (as SIGPIPE
    does when the reader goes away)."""
    try:
        descriptor = sys.stdout.fileno()
    except (OSError, ValueError, AttributeError):  # not a real file (a test's capture)
        sys.stdout.write(text)
        sys.stdout.flush()
        return
    sys.stdout.flush()
    view = memoryview(text.encode(sys.stdout.encoding or "utf-8", "backslashreplace"))
    while view:
        view = view[os.write(descriptor, view):]


def _run(arguments: argparse.Namespace) -> None:
    if arguments.command == "info":
        listing = io.StringIO()
        info(arguments.file, listing)
        _write_out(listing.getvalue())
    elif arguments.command == "convert":
        convert(arguments.input, arguments.output, arguments.activations, arguments.logits,
                arguments.allow_external_data)
    else:
        # Built whole first: a refused row leaves no output behind, and a
        # file written is complete or not there.
        text = io.StringIO()
        predict(arguments.file, arguments.data, text, arguments.delimiter)
        if arguments.output in (None, STANDARD_STREAM):
            _write_out(text.getvalue())
        else:
            save_bytes(arguments.output, text.getvalue().encode("utf-8"))


def _message(error: BaseException) -> str:
    """An error's message for the one line on standard error."""
    if isinstance(error, (TarveloError, _Refusal, _UsageError)):
        return str(error)
    if isinstance(error, OSError) and error.strerror:
        name = error.filename if isinstance(error.filename, str) else None
        return f"{name}: {error.strerror}" if name is not None else error.strerror
    if isinstance(error, MemoryError):
        return "out of memory"
    return f"unexpected {type(error).__name__}: {error}"


def _one_line(text: str) -> str:
    """`text` with its control characters escaped, backslashes left as
    they are: the messages already show what they quote from a file
    escaped, and this keeps anything else (a path, a library's message)
    from breaking the line."""
    return "".join(escape_control(character) if character != "\\" else character for character in text)


def _quiet_stdout() -> None:
    """Points standard output at the null device, so that the final flush
    of a closed pipe raises nothing once the command has ended."""
    try:
        descriptor = os.open(os.devnull, os.O_WRONLY)
        os.dup2(descriptor, sys.stdout.fileno())
        os.close(descriptor)
    except (OSError, ValueError, AttributeError):  # not a real file (a test's capture)
        pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        arguments = _parser().parse_args(argv)
        _run(arguments)
    except BrokenPipeError:
        # The reader has all it wanted (head -1): nothing left to say.
        _quiet_stdout()
        return 0
    except SystemExit as done:  # argparse, after --help or a bad argument (said on one line)
        return done.code if isinstance(done.code, int) else 2
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # every failure is one line, never a traceback
        print(f"{PROGRAM}: {_one_line(_message(error))}", file=sys.stderr)
        return 2 if isinstance(error, _UsageError) else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
