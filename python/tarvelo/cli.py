"""The `tarvelo` command, installed with the package: looks into model files
and predicts with them, without writing any Python.

    tarvelo info FILE
        The file's format version, layers, parameter count, transforms,
        metadata and checksum; a damaged file's refusal, word for word as
        every reader words it.
    tarvelo predict FILE DATA.csv [-o OUT.csv]
        One prediction per row of DATA.csv, as CSV (standard output unless
        -o): the input transform, the network and the output transform,
        applied as every host applies them. A first row that is not all
        numbers is a header: when the file names its features
        (feature.0, ...), the columns are picked by those names, in any
        order; otherwise the columns are taken in order. A classifier's file
        (one with labels) gives each row's label; any other gives its outputs,
        written so that they read back as the very same doubles.

Exits 1 when a file is refused or unreadable, 2 for bad arguments. Also
runs as `python -m tarvelo.cli`.
"""

from __future__ import annotations

import argparse
import csv
import io
import sys
import zlib
from typing import List, Optional, Sequence, TextIO

import numpy as np

from . import model_file as _model_file
from .activation import Activation
from .errors import TarveloError
from .network import Network
from .persistence import _read_all, network_from_model

PROGRAM = "tarvelo"


class _Refusal(Exception):
    """A problem with the command's input, reported on one line."""


def _labels(metadata) -> List[str]:
    labels: List[str] = []
    while f"label.{len(labels)}" in metadata:
        labels.append(metadata[f"label.{len(labels)}"])
    return labels


def _features(metadata, width: int) -> Optional[List[str]]:
    names = [metadata.get(f"feature.{j}") for j in range(width)]
    return None if width == 0 or None in names else [str(name) for name in names]


def info(path: str, out: TextIO) -> None:
    data, name = _read_all(path)
    model = _model_file.decode(data, name, allow_non_finite=True)
    version = int.from_bytes(data[8:12], "little")
    out.write(f"file: {name}\n")
    out.write(f"format version: {version}\n")
    out.write(f"layers: {len(model.layers)}\n")
    for index, (inputs, outputs, code) in enumerate(model.layers):
        out.write(f"  {index}: {inputs} -> {outputs} {Activation(code).label}\n")
    count = sum(inputs * outputs + outputs for inputs, outputs, _ in model.layers)
    finite = all(np.isfinite(W).all() and np.isfinite(b).all() for W, b in model.parameters)
    out.write(f"parameters: {count}{'' if finite else ' (some NaN or infinite)'}\n")
    for what, transform in (("input", model.input_transform), ("output", model.output_transform)):
        if transform is None:
            out.write(f"{what} transform: none\n")
        else:
            out.write(f"{what} transform: {_count(len(transform.shift), 'column')}\n")
            for column, (shift, scale) in enumerate(zip(transform.shift.tolist(), transform.scale.tolist())):
                out.write(f"  {column}: shift {shift!r}, scale {scale!r}\n")
    out.write(f"metadata: {_count(len(model.metadata), 'pair')}\n")
    for key, value in model.metadata.items():
        out.write(f"  {key}: {value}\n")
    # decode has refused any file whose checksum does not match its bytes.
    out.write(f"checksum: 0x{zlib.crc32(data[:-4]):08X}, matches the file's bytes\n")


def _count(number: int, thing: str) -> str:
    return f"{number} {thing}{'' if number == 1 else 's'}"


def _read_rows(text: TextIO, features: Optional[List[str]], width: int, source: str) -> np.ndarray:
    rows = [row for row in csv.reader(text) if any(field.strip() for field in row)]
    header: Optional[List[str]] = None
    if rows and not all(_is_number(field) for field in rows[0]):
        header = [field.strip() for field in rows[0]]
        rows = rows[1:]
    columns = list(range(width))
    if header is not None and features is not None:
        missing = [name for name in features if name not in header]
        if missing:
            raise _Refusal(f"{source}: no column named {', '.join(missing)} (the model's features are "
                           f"{', '.join(features)})")
        columns = [header.index(name) for name in features]
    values = np.empty((len(rows), width))
    for number, row in enumerate(rows):
        line = number + (2 if header is not None else 1)
        if len(row) != width if header is None or features is None else len(row) <= max(columns):
            raise _Refusal(f"{source}: row {line} has {len(row)} columns, the model takes {width} inputs")
        for j, column in enumerate(columns):
            try:
                values[number, j] = float(row[column])
            except ValueError:
                raise _Refusal(f"{source}: row {line}, column {column + 1}: {row[column]!r} is not a number") from None
    return values


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def predictions(model: _model_file.Model, network: Network, X: np.ndarray) -> np.ndarray:
    """The model's outputs for the rows of X: the input transform, the
    network, then the output transform (product rounded before the sum)."""
    if model.input_transform is not None:
        X = model.input_transform.to_inputs(X)
    outputs = network.forward(X).reshape(len(X), -1)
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


def predict(path: str, data_path: str, out: TextIO) -> None:
    model_bytes, name = _read_all(path)
    model = _model_file.decode(model_bytes, name)
    width = model.layers[0][0] if model.layers else 0
    if not model.layers:
        raise _Refusal(f"{name}: a model without layers predicts nothing")
    with open(data_path, newline="", encoding="utf-8-sig") as text:
        X = _read_rows(text, _features(model.metadata, width), width, data_path)
    with network_from_model(Network, model) as network:
        outputs = predictions(model, network, X) if len(X) else np.empty((0, model.layers[-1][1]))
    labels = _labels(model.metadata)
    writer = csv.writer(out, lineterminator="\n")
    if labels and len(labels) == max(outputs.shape[1], 2):
        writer.writerow(["label"])
        writer.writerows([label] for label in chosen_labels(model, outputs, labels))
    else:
        writer.writerow([f"output.{i}" for i in range(outputs.shape[1])])
        writer.writerows([repr(value) for value in row] for row in outputs.tolist())


def convert(source: str, target: str, activations: Optional[str], logits: bool) -> None:
    """Writes the model in `source` to `target`, each chosen by its suffix."""
    from . import convert as _convert

    names = None if activations is None else [name.strip() for name in activations.split(",")]
    model = _convert.read_any(source, names, logits=logits)
    if target.lower().endswith(".npz"):
        # An .npz has no room for metadata either; the transforms change
        # the predictions, so losing them is refused.
        if model.input_transform is not None or model.output_transform is not None:
            raise _Refusal(f"{source}: an .npz archive holds the network only, not the model's input and"
                           " output transforms: write a .tarvelo model file")
        with model.to_network() as network:
            network.save(target)
    else:
        _convert.to_model_file(model, target)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    show = commands.add_parser("info", help="show what a model file holds")
    show.add_argument("file")
    run = commands.add_parser("predict", help="predict the rows of a CSV file")
    run.add_argument("file")
    run.add_argument("data", help="CSV file of inputs, one row per sample")
    run.add_argument("-o", "--output", help="CSV file to write (default: standard output)")
    change = commands.add_parser(
        "convert", help="convert a .onnx, .pt (state dict), .tarvelo or .npz model to .tarvelo or .npz")
    change.add_argument("input")
    change.add_argument("output")
    change.add_argument("--activations", help="a .pt state dict's activations, one per layer: relu,relu,linear")
    change.add_argument("--logits", action="store_true", help="import an ONNX graph's logits before its Softmax")
    arguments = parser.parse_args(argv)
    try:
        if arguments.command == "info":
            info(arguments.file, sys.stdout)
        elif arguments.command == "convert":
            convert(arguments.input, arguments.output, arguments.activations, arguments.logits)
        elif arguments.output is None:
            predict(arguments.file, arguments.data, sys.stdout)
        else:
            # Built whole first, so a refused input leaves no half-written file.
            text = io.StringIO()
            predict(arguments.file, arguments.data, text)
            with open(arguments.output, "w", newline="", encoding="utf-8") as file:
                file.write(text.getvalue())
    except (TarveloError, OSError, _Refusal) as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
