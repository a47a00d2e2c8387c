#!/usr/bin/env python3
"""Writes and runs model files from the command line, so that tests in
other languages can check their files against this package's, bit for bit.

    model_tool.py seed-save SEED PATH IN ACT:OUT [ACT:OUT ...]
        Network(seed=SEED) with layers IN -> OUT1 (ACT1), OUT1 -> OUT2
        (ACT2), ..., saved as a model file at PATH. ACT is a name (tanh) or
        a code (2).
    model_tool.py load-forward PATH
        Loads PATH and prints, for samples s = 0..4, the outputs of forward
        on x[j] = (((s*7 + j*3) % 11) - 5) / 4.0, j < the input width: one
        line a sample, each output as the 16 hex digits of its IEEE bits.
    model_tool.py load-report PATH OPTIONS
        Loads PATH with OPTIONS ("default" or "allow_non_finite") and prints
        its outcome on one line, as contract/model_files/expected.tsv has
        it: "valid LAYERS DIGEST" (each layer as inputs-outputs:activation,
        or "none"; the FNV-1a of every weight's and bias's little-endian
        bits, in layer order), or "refused PROBLEM<tab>OFFSET<tab>MESSAGE",
        MESSAGE being what follows "PATH: " and OFFSET "-" when it gives
        none.
    model_tool.py model-predict PATH
        Opens PATH as a whole model (transforms and labels too) and prints,
        for the samples of load-forward (x[j] for j < the model's inputs),
        its predictions: the input transform, the network, then the output
        transform, one line a sample, each output as the 16 hex digits of
        its IEEE bits, or "refused" for a sample that the input transform
        takes to an infinity (a whole-model predict refuses it); then one
        line "labels: " and the labels, tab-separated (nothing after the
        space when the file has none).

Needs the tarvelo package on PYTHONPATH (python/ in a checkout) and the
library (TARVELO_LIBRARY). Exits 1 when the library or a file refuses, 2
for bad arguments.
"""

from __future__ import annotations

import argparse
import struct
import sys

import numpy as np

import tarvelo
from tarvelo import model_file
from tarvelo.activation import activation_from
from tarvelo.persistence import _read_all, network_from_model

SAMPLES = 5


def layer_argument(text: str) -> tuple[tarvelo.Activation, int]:
    activation, separator, outputs = text.partition(":")
    if not separator:
        raise argparse.ArgumentTypeError(f"{text!r} is not ACT:OUT")
    try:
        kind = activation_from(int(activation) if activation.isdigit() else activation)
        return kind, int(outputs)
    except (ValueError, tarvelo.TarveloError) as error:
        raise argparse.ArgumentTypeError(f"{text!r}: {error}") from None


def seed_save(arguments: argparse.Namespace) -> None:
    with tarvelo.Network(seed=arguments.seed) as network:
        inputs = arguments.inputs
        for activation, outputs in arguments.layers:
            network.add_dense(inputs, outputs, activation)
            inputs = outputs
        network.save(arguments.path)


def sample(s: int, width: int) -> np.ndarray:
    return np.array([(((s * 7 + j * 3) % 11) - 5) / 4.0 for j in range(width)])


def hex_bits(value: float) -> str:
    return f"{struct.unpack('<Q', struct.pack('<d', value))[0]:016x}"


def load_forward(arguments: argparse.Namespace) -> None:
    with tarvelo.Network.load(arguments.path) as network:
        for s in range(SAMPLES):
            outputs = network.forward(sample(s, network.input_size))
            print(" ".join(hex_bits(float(y)) for y in outputs))


def model_predict(arguments: argparse.Namespace) -> None:
    data, name = _read_all(arguments.path)
    model = model_file.decode(data, name)
    width = model.layers[0][0] if model.layers else 0
    if not model.layers:
        # A model without layers has no outputs: an empty line a sample.
        print("\n" * (SAMPLES - 1))
    with network_from_model(tarvelo.Network, model) as network:
        for s in range(SAMPLES if model.layers else 0):
            x = sample(s, width)
            if model.input_transform is not None:
                with np.errstate(over="ignore"):
                    x = model.input_transform.to_inputs(x)
                if not np.all(np.isfinite(x)):
                    print("refused")
                    continue
            outputs = network.forward(x)
            if model.output_transform is not None:
                outputs = model.output_transform.from_outputs(outputs)
            print(" ".join(hex_bits(float(y)) for y in outputs))
    labels = []
    while f"label.{len(labels)}" in model.metadata:
        labels.append(model.metadata[f"label.{len(labels)}"])
    print("labels: " + "\t".join(labels))


def fnv1a(data: bytes) -> str:
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) % 2**64
    return f"{value:016x}"


def load_report(arguments: argparse.Namespace) -> None:
    allow = arguments.options == "allow_non_finite"
    try:
        network = tarvelo.Network.load(arguments.path, allow_non_finite=allow)
    except tarvelo.ModelFileError as error:
        message = str(error)[len(error.name) + 2:]
        offset = "-" if error.offset is None else error.offset
        print(f"refused {error.problem}\t{offset}\t{message}")
        return
    with network:
        layers = " ".join(f"{i}-{o}:{int(a)}" for i, o, a in network.layers) or "none"
        weights = b"".join(
            values.astype("<f8").tobytes() for k in range(len(network.layers)) for values in network.get_weights(k)
        )
    print(f"valid {layers} {fnv1a(weights)}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="model_tool.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    save = commands.add_parser("seed-save", help="build a seeded network and save it")
    save.add_argument("seed", type=int)
    save.add_argument("path")
    save.add_argument("inputs", type=int)
    save.add_argument("layers", nargs="+", type=layer_argument, metavar="ACT:OUT")
    save.set_defaults(run=seed_save)
    load = commands.add_parser("load-forward", help="load a model file and print its outputs")
    load.add_argument("path")
    load.set_defaults(run=load_forward)
    whole = commands.add_parser("model-predict", help="open a whole model file and print its predictions")
    whole.add_argument("path")
    whole.set_defaults(run=model_predict)
    report = commands.add_parser("load-report", help="load a model file and print its outcome on one line")
    report.add_argument("path")
    report.add_argument("options", choices=["default", "allow_non_finite"])
    report.set_defaults(run=load_report)
    arguments = parser.parse_args(argv)
    try:
        arguments.run(arguments)
    except (tarvelo.TarveloError, OSError) as error:
        print(f"model_tool.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
