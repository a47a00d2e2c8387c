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
        Loads PATH with OPTIONS ("default", or "allow_non_finite") and prints
        its outcome as a row of contract/model_files/expected.tsv gives it:
        "valid LAYERS DIGEST" (each layer as inputs-outputs:activation, or
        "none"; the FNV-1a of every weight's and bias's bits in layer order),
        or "refused PROBLEM<tab>OFFSET<tab>MESSAGE", MESSAGE being what
        follows "PATH: " and OFFSET "-" when there is none.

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
from tarvelo.activation import activation_from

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


def fnv1a(data: bytes, value: int = 14695981039346656037) -> int:
    for byte in data:
        value = ((value ^ byte) * 1099511628211) % 2**64
    return value


def refusal(path: str, error: Exception) -> str:
    """PROBLEM<tab>OFFSET<tab>MESSAGE of a refused file, the problem and the
    offset as the error gives them, else as its message words them."""
    message = str(error)
    if message.startswith(f"{path}: "):
        message = message[len(path) + 2:]
    head = message.split(":", 1)[0]
    problem, _, offset = head.partition(" at byte ")
    problem = getattr(error, "problem", None) or problem
    offset = getattr(error, "offset", None) if hasattr(error, "problem") else (offset or None)
    return f"{problem}\t{'-' if offset is None else offset}\t{message}"


def load_report(arguments: argparse.Namespace) -> None:
    allow = {"allow_non_finite": True} if arguments.options == "allow_non_finite" else {}
    try:
        network = tarvelo.Network.load(arguments.path, **allow)
    except (tarvelo.TarveloError, OSError) as error:
        print(f"refused {refusal(arguments.path, error)}")
        return
    with network:
        digest = 14695981039346656037
        for k in range(len(network.layers)):
            weights, biases = network.get_weights(k)
            digest = fnv1a(np.ascontiguousarray(weights, dtype="<f8").tobytes(), digest)
            digest = fnv1a(np.ascontiguousarray(biases, dtype="<f8").tobytes(), digest)
        layers = " ".join(f"{layer.inputs}-{layer.outputs}:{int(layer.activation)}" for layer in network.layers)
        print(f"valid {layers or 'none'} {digest:016x}")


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
    report = commands.add_parser("load-report", help="load a model file and print its outcome")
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
