#!/usr/bin/env python3
"""Model files across hosts: Python, C linked and loading the library at run
time (natively, as Windows programs under wine, and as 64-bit ARM ones under
qemu), and C# under mono must
write the same bytes for the same seeded network, and every host must load
every other host's file and compute the same output bits.

    tests/interop/check_interop.py [--linux build/linux] [--windows build/windows]
                                   [--aarch64 build/linux-aarch64]

With --aarch64, the 64-bit ARM build's C hosts run under qemu-aarch64 too.

Then every host loads every file of the corpus that every reader is held
to (contract/model_files) and must give the outcome its row of
expected.tsv lists: the same layers and weights, or the same problem,
offset and message.

Every host opens every whole model of expected_models.tsv (version 2
files: transforms and labels) and must print the same predictions and
labels as Python.

Every host runs the same commands (seed-save, load-forward, model-predict,
load-report) of its own model tool: python/tests/model_tool.py,
tests/interop/model_tool.c and csharp/tests/ModelTool.cs.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CORPUS = ROOT / "contract/model_files"
# Every activation, with widths that keep each layer's outputs non-zero.
SHAPE = ["3", "1:6", "0:5", "2:4", "4:3", "3:2"]
SEED, OTHER_SEED = "20261216", "7"


def hosts(linux: Path, windows: Path,
          aarch64: Path | None) -> dict[str, tuple[list[str], dict[str, str], Path | None]]:
    """name: (command prefix, extra environment, working directory)."""
    library = linux / "libtarvelo.so"
    found = {
        "Python": (
            [sys.executable, str(ROOT / "python/tests/model_tool.py")],
            {"PYTHONPATH": str(ROOT / "python"), "TARVELO_LIBRARY": str(library), "PYTHONDONTWRITEBYTECODE": "1"},
            None,
        ),
        "C linked": ([str(linux / "bin/model_tool_linked")], {}, None),
        "C loading at run time": ([str(linux / "bin/model_tool_loaded"), "--library", str(library)], {}, None),
        "C# (mono)": (["mono", str(linux / "bin/ModelTool.exe")], {"LD_LIBRARY_PATH": str(linux)}, None),
        "Windows C linked (wine)": (
            [str(ROOT / "scripts/wine-run.sh"), "model_tool_linked.exe"], {}, windows / "bin"),
        "Windows C loading Tarvelo.dll (wine)": (
            [str(ROOT / "scripts/wine-run.sh"), "model_tool_loaded.exe", "--library", "Tarvelo.dll"], {},
            windows / "bin"),
    }
    if aarch64 is not None:
        qemu = str(ROOT / "scripts/qemu-aarch64-run.sh")
        found["ARM C linked (qemu)"] = ([qemu, str(aarch64 / "bin/model_tool_linked")], {}, None)
        found["ARM C loading at run time (qemu)"] = (
            [qemu, str(aarch64 / "bin/model_tool_loaded"), "--library", str(aarch64 / "libtarvelo.so")], {}, None)
    return found


def run(host: tuple[list[str], dict[str, str], Path | None], *arguments: str) -> str:
    command, environment, directory = host
    result = subprocess.run(
        command + list(arguments), cwd=directory, env={**os.environ, **environment},
        capture_output=True, text=True, timeout=300,
    )
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command + list(arguments))} failed ({result.returncode}):\n{result.stderr}")
    return result.stdout.replace("\r", "")


def corpus_rows() -> list[tuple[str, str, tuple[str, ...]]]:
    """(file, options, outcome) for each row of expected.tsv; the outcome as
    report() gives it."""
    rows = []
    for line in (CORPUS / "expected.tsv").read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        file, options, outcome, *rest = line.split("\t")
        rows.append((file, options, (outcome, *rest)))
    return rows


def report(output: str) -> tuple[str, ...]:
    """A model tool's load-report line: ("valid", layers, digest) or
    ("refused", problem, offset, message)."""
    line = output.rstrip("\n")
    outcome, rest = (re.split(r"[ \t]", line, maxsplit=1) + [""])[:2]
    if outcome == "valid" and len(rest.split()) >= 2:
        layers, digest = rest.rsplit(None, 1)
        return (outcome, layers, digest)
    if outcome == "refused" and rest.count("\t") >= 2:
        problem, offset, message = rest.split("\t", 2)
        return (outcome, problem, offset, message)
    return (line,)


def corpus_differences(host: tuple[list[str], dict[str, str], Path | None]) -> list[str]:
    """Each row of expected.tsv that `host` gives another outcome for."""
    wrong = []
    for file, options, expected in corpus_rows():
        path = CORPUS if file == "." else CORPUS / file
        try:
            got = report(run(host, "load-report", str(path), options))
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            got = (f"no report: {str(error).strip()}",)
        if got != expected:
            wrong.append(f"  {file} {options}:\n    expected {expected}\n    got      {got}")
    return wrong


def check_corpus(every_host: dict[str, tuple[list[str], dict[str, str], Path | None]]) -> list[str]:
    """Every host loads every file of the corpus with the row's options (the
    hosts side by side: most of the time goes to starting programs)."""
    failures = []
    count = len(corpus_rows())
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(every_host)) as pool:
        differences = dict(zip(every_host, pool.map(corpus_differences, every_host.values())))
    for name, wrong in differences.items():
        print(f"{name:40} gives {count - len(wrong)} of the corpus's {count} outcomes")
        if wrong:
            failures.append(f"{name} differs from contract/model_files/expected.tsv:\n" + "\n".join(wrong))
    return failures


# Fits the estimators of a host author's notebook, saves each as a whole
# model and prints, for the samples of load-forward, what the estimator itself
# predicts: the regressor's predict, the classifier's network outputs (what
# predict_proba normalises), and the classifier's labels.
ESTIMATORS = r"""
import sys
import numpy as np
from tarvelo.sklearn import TarveloClassifier, TarveloRegressor

folder = sys.argv[1]
rng = np.random.default_rng(5)
X = rng.normal(3.0, 2.5, size=(60, 3))
samples = np.array([[(((s * 7 + j * 3) % 11) - 5) / 4.0 for j in range(3)] for s in range(5)])
bits = lambda row: " ".join(f"{np.float64(v).view(np.uint64):016x}" for v in np.atleast_1d(row))
regressor = TarveloRegressor(hidden_layer_sizes=(6,), epochs=20, random_state=3)
regressor.fit(X, 100 + 40 * np.sin(X[:, 0]) + 7 * X[:, 1])
regressor.save(folder + "/regressor.tarvelo")
with open(folder + "/regressor.expected", "w") as out:
    out.write("".join(bits(y) + "\n" for y in regressor.predict(samples)) + "labels: \n")
labels = np.array(["setosa", "versicolor", "virginica"])[(X[:, 0] > 3).astype(int) + (X[:, 1] > 3)]
classifier = TarveloClassifier(hidden_layer_sizes=(5,), epochs=20, random_state=4)
classifier.fit(X, labels)
classifier.save(folder + "/classifier.tarvelo")
with open(folder + "/classifier.expected", "w") as out:
    outputs = classifier.network_.forward(classifier._scaled_inputs(samples))
    out.write("".join(bits(y) + "\n" for y in outputs) + "labels: " + "\t".join(classifier.classes_) + "\n")
"""


def check_whole_models(every_host: dict[str, tuple[list[str], dict[str, str], Path | None]],
                       scratch: str) -> list[str]:
    """An estimator saved in Python predicts the same bits, with the same
    labels, in every host's model reader."""
    python_command, python_environment, _ = every_host["Python"]
    subprocess.run([python_command[0], "-c", ESTIMATORS, scratch], env={**os.environ, **python_environment},
                   check=True, timeout=300)
    models = {name: (Path(scratch) / f"{name}.tarvelo", (Path(scratch) / f"{name}.expected").read_text())
              for name in ("regressor", "classifier")}
    failures = []
    for name, host in every_host.items():
        wrong = []
        for model, (path, expected) in models.items():
            try:
                if run(host, "model-predict", str(path)) != expected:
                    wrong.append(model)
            except (RuntimeError, subprocess.TimeoutExpired):
                wrong.append(model)
        print(f"{name:40} predicts as the estimators from {len(models) - len(wrong)} of {len(models)} saved ones")
        if wrong:
            failures.append(f"{name} predicts otherwise than Python with {', '.join(wrong)}")
    return failures


def model_files() -> list[Path]:
    """The files of expected_models.tsv, and a version 1 file."""
    names = ["documented_example.tarvelo"]
    for line in (CORPUS / "expected_models.tsv").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            names.append(line.split("\t", 1)[0])
    return [CORPUS / name for name in names]


def predictions(host: tuple[list[str], dict[str, str], Path | None]) -> dict[str, str]:
    """What `host` predicts with each whole model, by file name."""
    outputs = {}
    for path in model_files():
        try:
            outputs[path.name] = run(host, "model-predict", str(path))
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            outputs[path.name] = f"no predictions: {str(error).strip()}"
    return outputs


def check_models(every_host: dict[str, tuple[list[str], dict[str, str], Path | None]]) -> list[str]:
    """Every host's predictions and labels from every whole model, the
    same as Python's."""
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(every_host)) as pool:
        found = dict(zip(every_host, pool.map(predictions, every_host.values())))
    reference = found["Python"]
    for name, outputs in found.items():
        wrong = [file for file in reference if outputs[file] != reference[file]]
        print(f"{name:40} predicts as Python from {len(reference) - len(wrong)} of {len(reference)} whole models")
        for file in wrong:
            failures.append(f"{name} predicts otherwise from {file}:\n{outputs[file]}\nPython:\n{reference[file]}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linux", type=Path, default=ROOT / "build/linux")
    parser.add_argument("--windows", type=Path, default=ROOT / "build/windows")
    parser.add_argument("--aarch64", type=Path, help="the linux-aarch64 build, whose hosts run under qemu")
    options = parser.parse_args()
    every_host = hosts(options.linux.resolve(), options.windows.resolve(),
                       options.aarch64.resolve() if options.aarch64 else None)
    failures: list[str] = []

    with tempfile.TemporaryDirectory(prefix="tarvelo-interop-") as scratch:
        files: dict[str, bytes] = {}
        for name, host in every_host.items():
            path = Path(scratch) / f"{len(files)}.tarvelo"
            run(host, "seed-save", SEED, str(path), *SHAPE)
            files[name] = path.read_bytes()
            print(f"{name:40} wrote {len(files[name])} bytes from seed {SEED}")
        reference = files["Python"]
        for name, data in files.items():
            if data != reference:
                failures.append(f"{name} wrote other bytes than Python for the same seed")

        other = Path(scratch) / "other.tarvelo"
        run(every_host["Python"], "seed-save", OTHER_SEED, str(other), *SHAPE)
        if other.read_bytes() == reference:
            failures.append(f"seeds {SEED} and {OTHER_SEED} gave the same network")

        # Python's file, loaded by every host.
        python_file = Path(scratch) / "from-python.tarvelo"
        python_file.write_bytes(reference)
        expected = run(every_host["Python"], "load-forward", str(python_file))
        if len(expected.split()) != 5 * 2 or set(expected.split()) <= {"0000000000000000", "8000000000000000"}:
            failures.append(f"the reference outputs are degenerate:\n{expected}")
        for name, host in every_host.items():
            outputs = run(host, "load-forward", str(python_file))
            same = outputs == expected
            print(f"{name:40} loads Python's file: outputs {'identical' if same else 'DIFFER'}")
            if not same:
                failures.append(f"{name} computes other outputs from Python's file:\n{outputs}\nexpected:\n{expected}")

        # Every host's own file, loaded by Python.
        for name, data in files.items():
            path = Path(scratch) / "from-host.tarvelo"
            path.write_bytes(data)
            if name != "Python" and run(every_host["Python"], "load-forward", str(path)) != expected:
                failures.append(f"Python computes other outputs from the file {name} wrote")

        failures += check_whole_models(every_host, scratch)

    failures += check_corpus(every_host)
    failures += check_models(every_host)

    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    print("Model files across hosts:",
          "FAILED" if failures else f"{len(every_host)} hosts agree bit for bit and on every file of the corpus")
    return 1 if failures else 0


if __name__ == "__main__":
    if shutil.which("mono") is None:
        print("mono is missing (Debian: mono-runtime)", file=sys.stderr)
        sys.exit(1)
    sys.exit(main())
