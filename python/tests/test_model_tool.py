"""model_tool.py, the command line that tests in other languages drive."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tarvelo
from test_model_file import CORPUS, EXAMPLE

TOOL = Path(__file__).resolve().parent / "model_tool.py"
PACKAGE_DIR = Path(tarvelo.__file__).resolve().parents[1]


def run(*arguments):
    environment = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR), PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run(
        [sys.executable, str(TOOL), *map(str, arguments)],
        capture_output=True, text=True, env=environment, timeout=60,
    )


def expected_lines(network):
    lines = []
    for s in range(5):
        x = np.array([(((s * 7 + j * 3) % 11) - 5) / 4.0 for j in range(network.input_size)])
        y = network.forward(x)
        lines.append(" ".join(f"{v:016x}" for v in y.view(np.uint64)))
    return lines


def test_seed_save_writes_the_documented_example(tmp_path):
    path = tmp_path / "example.tarvelo"
    result = run("seed-save", 1, path, 2, "tanh:1")
    assert result.returncode == 0, result.stderr
    assert path.read_bytes() == EXAMPLE


def test_seed_save_then_load_forward_prints_the_outputs_bits(tmp_path):
    path = tmp_path / "deep"  # no suffix, as given
    result = run("seed-save", 20240611, path, 4, "relu:6", "2:5", "sigmoid:3", "4:2")
    assert result.returncode == 0, result.stderr
    with tarvelo.Network(seed=20240611) as network:
        for inputs, outputs, activation in [(4, 6, 1), (6, 5, 2), (5, 3, 0), (3, 2, 4)]:
            network.add_dense(inputs, outputs, activation)
        assert path.read_bytes() == tarvelo.model_file.encode(
            [(i, o, int(a)) for i, o, a in network.layers],
            [network.get_weights(k) for k in range(4)],
        )
        expected = expected_lines(network)
    result = run("load-forward", path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected
    assert all(len(word) == 16 for line in expected for word in line.split(" "))


def test_load_forward_of_a_file_saved_by_the_package(tmp_path, rng):
    with tarvelo.Network() as network:
        network.add_dense(3, 4, "tanh")
        network.add_dense(4, 1, "linear")
        network.train_batch(rng.normal(size=(10, 3)), rng.normal(size=10), 0.1)
        network.save(tmp_path / "trained.tarvelo")
        expected = expected_lines(network)
    assert run("load-forward", tmp_path / "trained.tarvelo").stdout.splitlines() == expected


@pytest.mark.parametrize(
    "arguments, code, words",
    [
        (("load-forward", "{tmp}/missing"), 1, "No such file"),
        (("load-forward", "{tmp}/cut"), 1, "truncated at byte 28"),
        (("seed-save", "-1", "{tmp}/x", "2", "tanh:1"), 1, "seed"),
        (("seed-save", "1", "{tmp}/x", "2", "softmax:1"), 2, "softmax"),
        (("seed-save", "1", "{tmp}/x", "2", "tanh"), 2, "ACT:OUT"),
        (("seed-save", "1", "{tmp}/x", "2"), 2, "ACT:OUT"),
    ],
)
def test_refusals_exit_non_zero_with_a_message(tmp_path, arguments, code, words):
    (tmp_path / "cut").write_bytes(EXAMPLE[:40])
    result = run(*(a.format(tmp=tmp_path) for a in arguments))
    assert (result.returncode, result.stdout) == (code, "")
    assert words in result.stderr
    assert not (tmp_path / "x").exists()


# One row of each kind from the corpus's table: a valid file, one valid only
# with the option, a refusal with an offset and one without.
@pytest.mark.parametrize(
    "file, options",
    [("three_layers.tarvelo", "default"), ("no_layers.tarvelo", "default"),
     ("nan_weight.tarvelo", "allow_non_finite"), ("nan_weight.tarvelo", "default"),
     ("bad_checksum.tarvelo", "default"), (".", "default")],
)
def test_load_report_prints_the_row_of_the_corpus_table(file, options):
    rows = (CORPUS / "expected.tsv").read_text(encoding="utf-8").splitlines()
    row = next(line.split("\t") for line in rows if line.startswith(f"{file}\t{options}\t"))
    result = run("load-report", CORPUS / file, options)
    assert (result.returncode, result.stderr) == (0, "")
    if row[2] == "valid":
        assert result.stdout == f"valid {row[3]} {row[4]}\n"
    else:
        assert result.stdout == "refused " + "\t".join(row[3:]) + "\n"


def _model_rows():
    lines = (CORPUS / "expected_models.tsv").read_text(encoding="utf-8").splitlines()
    return [line.split("\t") for line in lines if not line.startswith("#")]


def _values(column):
    return None if column == "-" else np.array(
        [] if column == "none" else [int(word, 16) for word in column.split(" ")], dtype=np.uint64).view(np.float64)


@pytest.mark.parametrize("row", _model_rows(), ids=lambda row: row[0])
def test_model_predict_applies_the_transforms_of_the_models_table(row):
    # The expectation is built from expected_models.tsv and the network part
    # alone, so the tool's reading of the sections is what is checked.
    file, n_in, n_out, in_shift, in_scale, out_shift, out_scale, *pairs = row
    result = run("model-predict", CORPUS / file)
    assert (result.returncode, result.stderr) == (0, "")
    # Listed in file order; printed in the outputs' order.
    labels = dict(pair.split("=", 1) for pair in pairs if pair.startswith("label."))
    labels = [labels[f"label.{i}"] for i in range(len(labels))]
    lines = result.stdout.split("\n")
    assert lines[5:] == ["labels: " + "\t".join(labels), ""]
    if int(n_in) == 0 and int(n_out) == 0:
        assert lines[:5] == [""] * 5
        return
    with tarvelo.Network.load(CORPUS / file) as network:
        for s, line in enumerate(lines[:5]):
            x = np.array([(((s * 7 + j * 3) % 11) - 5) / 4.0 for j in range(int(n_in))])
            if in_shift != "-":
                with np.errstate(over="ignore"):
                    x = (x - _values(in_shift)) / _values(in_scale)
                if not np.isfinite(x).all():  # a whole-model predict refuses the sample
                    assert line == "refused"
                    continue
            y = network.forward(x)
            if out_shift != "-":
                y = y * _values(out_scale) + _values(out_shift)
            assert line == " ".join(f"{v:016x}" for v in y.view(np.uint64))


def test_model_predict_refuses_as_every_reader_does():
    result = run("model-predict", CORPUS / "v2_metadata_key_empty.tarvelo")
    assert (result.returncode, result.stdout) == (1, "")
    assert "bad metadata at byte 78: pair 1's key is empty" in result.stderr
