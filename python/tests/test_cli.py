"""The `tarvelo` command (tarvelo.cli): info shows what a model file holds
and names a damaged file's fault as every reader does; predict gives, from
CSV, exactly what the saved estimator predicts; every failure is one line
on standard error and a non-zero exit, never a traceback."""

import csv
import io
import os
import subprocess
import sys

import numpy as np
import pytest
from numpy.testing import assert_array_equal

from tarvelo import cli, model_file
from tarvelo.cli import main

from conftest import PYTHON_DIR, REPOSITORY

CORPUS = REPOSITORY / "contract" / "model_files"
pd = pytest.importorskip("pandas")
sklearn = pytest.importorskip("tarvelo.sklearn")


def run(capsys, *arguments):
    code = main([str(argument) for argument in arguments])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def assert_one_line_failure(code, out, err, message, status=1):
    """Nothing on standard output, and the message alone on standard
    error."""
    assert (code, out) == (status, "")
    assert err == f"tarvelo: {message}\n"


def test_info_shows_layers_transforms_metadata_and_checksum(capsys):
    path = CORPUS / "v2_whole_model.tarvelo"
    code, out, err = run(capsys, "info", path)
    assert (code, err) == (0, "")
    stated = int.from_bytes(path.read_bytes()[-4:], "little")
    assert out.splitlines() == [
        f"file: {path}",
        "format version: 2",
        "layers: 3",
        "  0: 2 -> 3 relu",
        "  1: 3 -> 2 sigmoid",
        "  2: 2 -> 1 linear",
        "parameters: 20",
        "input transform: 2 columns",
        "  0: shift 1.5, scale 0.25",
        "  1: shift -0.0, scale -3.0",
        "output transform: 1 column",
        "  0: shift 273.15, scale -0.001953125",
        "metadata: 6 pairs",
        "  target: température (°C)",
        "  feature.0: débit",
        "  feature.1: Δp",
        "  estimator: TarveloRegressor",
        "  note: a=b\\tc\\\\d",
        "  x=y: ",
        f"checksum: 0x{stated:08X}, matches the file's bytes",
    ]


# A classifier of one sigmoid output: z = x0 - x1, so a row predicts
# label.1 when x0 > x1. Its labels and other metadata hold what a file
# could use to forge a line or reach the terminal.
FORGED = {
    "label.0": "no\x1b[2J",
    "label.1": "yes\nchecksum: 0x00000000, matches the file's bytes",
    "note\r\x01": "tab\there, back\\slash, C1 \x85 \x9f, DEL \x7f, é ok",
}


@pytest.fixture
def forged(tmp_path):
    path = tmp_path / "forged.tarvelo"
    path.write_bytes(model_file.encode([(2, 1, 1)], [([[1.0, -1.0]], [0.0])], metadata=dict(FORGED)))
    return path


def test_info_and_predict_show_keys_labels_and_values_escaped(capsys, tmp_path, forged):
    code, out, err = run(capsys, "info", forged)
    assert (code, err) == (0, "")
    assert out.splitlines()[-5:-1] == [
        "metadata: 3 pairs",
        "  label.0: no\\x1b[2J",
        "  label.1: yes\\nchecksum: 0x00000000, matches the file's bytes",
        "  note\\r\\x01: tab\\there, back\\\\slash, C1 \\x85 \\x9f, DEL \\x7f, é ok",
    ]
    (tmp_path / "rows.csv").write_text("1,0\n0,1\n")
    code, out, err = run(capsys, "predict", forged, tmp_path / "rows.csv")
    assert (code, err) == (0, "")
    assert read_csv(out) == [["label"], ["yes\\nchecksum: 0x00000000, matches the file's bytes"], ["no\\x1b[2J"]]
    assert len(out.splitlines()) == 3


def corpus_rows():
    """(file, options) -> the row of expected.tsv, split at its tabs."""
    rows = {}
    for line in (CORPUS / "expected.tsv").read_text(encoding="utf-8").splitlines():
        if not line.startswith("#"):
            row = line.split("\t")
            rows[row[0], row[1]] = row
    return rows


CORPUS_ROWS = corpus_rows()
CORPUS_FILES = [file for file, options in CORPUS_ROWS if options == "default"]


@pytest.mark.parametrize("file", CORPUS_FILES)
def test_info_over_the_corpus(capsys, file):
    """info reads as allow_non_finite does, so that a file of NaN weights is
    shown (and said to hold them); every other refusal is the readers'."""
    row = CORPUS_ROWS.get((file, "allow_non_finite"), CORPUS_ROWS[file, "default"])
    non_finite = row[2] == "refused" and row[3] == "non-finite weight"
    code, out, err = run(capsys, "info", CORPUS / file)
    if row[2] == "valid" or non_finite:
        assert (code, err) == (0, "")
        layers = [] if row[3] in ("none", "non-finite weight") else row[3].split()
        assert f"layers: {len(layers)}" in out.splitlines() or non_finite
        assert ("some NaN or infinite" in out) == (non_finite or (file, "allow_non_finite") in CORPUS_ROWS)
    else:
        assert_one_line_failure(code, out, err, f"{CORPUS / file}: {row[5]}")


@pytest.mark.parametrize("file", CORPUS_FILES)
def test_predict_over_the_corpus(capsys, tmp_path, file):
    """Every valid file predicts a row of ones or refuses it on one line;
    every refused file is refused in the readers' words."""
    row = CORPUS_ROWS[file, "default"]
    width = 0 if row[2] != "valid" or row[3] == "none" else int(row[3].split("-")[0])
    (tmp_path / "ones.csv").write_text(",".join(["1.0"] * width) + "\n")
    code, out, err = run(capsys, "predict", CORPUS / file, tmp_path / "ones.csv")
    if row[2] == "refused":
        assert_one_line_failure(code, out, err, f"{CORPUS / file}: {row[5]}")
    elif code == 0:
        assert err == "" and len(out.splitlines()) == 2
    else:
        assert (code, out) == (1, "")
        assert err.startswith("tarvelo: ") and err.count("\n") == 1 and "Traceback" not in err


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(40, 3)) * [1.0, 50.0, 0.02] + [0.0, 300.0, -1.0]
    return pd.DataFrame(X, columns=["flow", "température", "Δp"])


@pytest.fixture(scope="module")
def regressor(table, tmp_path_factory):
    """A regressor fitted on named columns, and its saved file."""
    y = table.to_numpy() @ [1.0, 0.01, 30.0]
    fitted = sklearn.TarveloRegressor(hidden_layer_sizes=(5,), epochs=3, random_state=1).fit(table, y)
    path = tmp_path_factory.mktemp("regressor") / "model.tarvelo"
    fitted.save(path)
    return fitted, path


def read_csv(text):
    return list(csv.reader(io.StringIO(text)))


def predicted(out):
    rows = read_csv(out)
    assert rows[0] == ["output.0"]
    return np.array([float(row[0]) for row in rows[1:]])


def test_predict_picks_named_columns_in_any_order_and_gives_the_same_bits(capsys, tmp_path, table, regressor):
    fitted, model = regressor
    expected = fitted.predict(table).view(np.uint64)
    shuffled = table[["Δp", "flow", "température"]]
    shuffled.to_csv(tmp_path / "data.csv", index=False, float_format="%r")
    code, out, err = run(capsys, "predict", model, tmp_path / "data.csv")
    assert (code, err) == (0, "")
    assert_array_equal(predicted(out).view(np.uint64), expected)

    # Without a header, the columns in the model's order; to a file with -o.
    table.to_csv(tmp_path / "plain.csv", index=False, header=False, float_format="%r")
    code, out2, _ = run(capsys, "predict", model, tmp_path / "plain.csv", "-o", tmp_path / "out.csv")
    assert (code, out2) == (0, "")
    assert (tmp_path / "out.csv").read_text() == out


@pytest.mark.parametrize("classes", [["chêne", "hêtre", "if"], ["non", "oui"]], ids=["three", "two"])
def test_predict_gives_a_classifiers_labels(capsys, tmp_path, table, classes):
    labels = np.array(classes)[np.arange(len(table)) % len(classes)]
    classifier = sklearn.TarveloClassifier(hidden_layer_sizes=(5,), epochs=3, random_state=2).fit(table, labels)
    classifier.save(tmp_path / "model.tarvelo")
    table.to_csv(tmp_path / "data.csv", index=False, float_format="%r")
    code, out, err = run(capsys, "predict", tmp_path / "model.tarvelo", tmp_path / "data.csv")
    assert (code, err) == (0, "")
    assert read_csv(out) == [["label"]] + [[label] for label in classifier.predict(table)]


@pytest.mark.parametrize("text, options", [
    ("1;2;3\n", []),
    ("flow;température;Δp\n1;2;3\n", []),
    ("1\t2\t3\n", []),
    ("1 ; 2 ; 3\r\n", []),
    ("1|2|3\n", ["--delimiter", "|"]),
    ("1\t2\t3\n", ["--delimiter", "tab"]),
    ("\n1,2,3\n", []),
], ids=["semicolon", "semicolon-header", "tab", "spaces-crlf", "given", "given-tab", "blank-first-line"])
def test_predict_finds_or_takes_the_delimiter(capsys, tmp_path, table, regressor, text, options):
    fitted, model = regressor
    (tmp_path / "data.csv").write_text(text, encoding="utf-8", newline="")
    code, out, err = run(capsys, "predict", model, tmp_path / "data.csv", *options)
    assert (code, err) == (0, "")
    expected = fitted.predict(pd.DataFrame([[1.0, 2.0, 3.0]], columns=table.columns))
    assert_array_equal(predicted(out), expected)


HEADER = "flow,température,Δp\n"


@pytest.mark.parametrize("data, message", [
    ("", ": no rows of data to predict"),
    (" \n\n", ": no rows of data to predict"),
    (HEADER, ": no rows of data to predict"),
    ("-0.01x,2,3\n4,5,6\n", " line 1, column 1: -0.01x is not a number (a first row is a header only when none of"
                            " its fields is a number)"),
    ("flow,Δp\n1,2\n", " line 1: the header does not name the feature température; it names each of the model's"
                       " features once (flow, température, Δp)"),
    ("flow,température,Δp,comment\n1,2,3,x\n", " line 1, column 4: comment is not one of the model's features"
                                               " (flow, température, Δp)"),
    ("flow,Δp,flow\n1,2,3\n", " line 1, column 3: flow is named twice (column 1 too)"),
    ("1,2\n", " line 1: 2 fields, the model takes 3 inputs"),
    (HEADER + "1,2,3\n4,5\n", " line 3: 2 fields, the model takes 3 inputs"),
    (HEADER + "1,x,3\n", " line 2, column 2: x is not a number"),
    (HEADER + "1,,3\n", " line 2, column 2: the field is empty, not a number"),
    ("1,2,3\n\n4,NaN,6\n", " line 3, column 2: NaN is not a finite number"),
    ("1,-inf,3\n", " line 1, column 2: -inf is not a finite number"),
    ("1,2,1e999\n", " line 1, column 3: 1e999 is not a finite number"),
    (HEADER + "1,2,1_000\n", " line 2, column 3: 1_000 is not a number"),
    ('1,"2\n",3\n4,\x1b[2J,6\n', " line 3, column 2: \\x1b[2J is not a number"),
    (b"1,2,3\n1,2,\xff\n", " line 2: not UTF-8 text (byte 0xff)"),
], ids=["empty", "blank", "header-only", "typo-in-first-row", "missing-name", "extra-name", "name-twice",
        "too-few", "short-row", "not-a-number", "empty-field", "nan", "infinity", "overflow", "underscore",
        "escape", "not-utf8"])
def test_predict_refuses_data_it_cannot_read_on_one_line(capsys, tmp_path, regressor, data, message):
    _, model = regressor
    path = tmp_path / "data.csv"
    path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    code, out, err = run(capsys, "predict", model, path, "-o", tmp_path / "out.csv")
    assert_one_line_failure(code, out, err, f"{path}{message}")
    assert not (tmp_path / "out.csv").exists()


def test_a_header_for_a_model_without_feature_names_is_refused(capsys, tmp_path):
    path = tmp_path / "model.tarvelo"
    path.write_bytes(model_file.encode([(2, 1, 3)], [([[1.0, 2.0]], [0.5])]))
    (tmp_path / "data.csv").write_text("b,a\n1,2\n")
    code, out, err = run(capsys, "predict", path, tmp_path / "data.csv")
    assert_one_line_failure(code, out, err, f"{tmp_path / 'data.csv'} line 1: a header (b, a), but the model names"
                            " no features (feature.0 to feature.1 in its metadata): give its 2 columns without a"
                            " header, in the model's order")
    (tmp_path / "data.csv").write_text("1,2\n")
    assert run(capsys, "predict", path, tmp_path / "data.csv") == (0, "output.0\n5.5\n", "")


def test_predict_refuses_what_the_input_transform_takes_to_infinity(capsys, tmp_path):
    """Named by the file's line and column, not the model's row and
    feature: here the header puts feature 1 (of scale 5e-324) first."""
    path = tmp_path / "tiny.tarvelo"
    path.write_bytes(model_file.encode([(2, 1, 3)], [([[1.0, 1.0]], [0.0])], ([0.0, 0.0], [1.0, 5e-324]),
                                       metadata={"feature.0": "a", "feature.1": "b"}))
    (tmp_path / "data.csv").write_text("b,a\n0,1\n-0.001,7\n")
    code, out, err = run(capsys, "predict", path, tmp_path / "data.csv")
    assert_one_line_failure(code, out, err, f"{tmp_path / 'data.csv'} line 3, column 1: the input transform gives"
                            " -infinity")
    code, out, err = run(capsys, "predict", CORPUS / "v2_input_scale_tiny.tarvelo", tmp_path / "data.csv")
    assert code == 1 and "line 1: a header (b, a), but the model names no features" in err


def test_dash_is_standard_input_and_output(capsys, monkeypatch, tmp_path, regressor):
    fitted, model = regressor
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(b"\xef\xbb\xbfDp,flow\n")))
    code, out, err = run(capsys, "predict", model, "-", "-o", "-")
    assert_one_line_failure(code, out, err, "standard input line 1, column 1: Dp is not one of the model's features"
                            " (flow, température, Δp)")
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO("Δp;flow;température\n3;1;2\n".encode())))
    code, out, err = run(capsys, "predict", model, "-", "-o", "-")
    assert (code, err) == (0, "")
    row = pd.DataFrame([[1.0, 2.0, 3.0]], columns=fitted.feature_names_in_)
    assert_array_equal(predicted(out), fitted.predict(row))


def command(*arguments, **options):
    environment = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    return subprocess.Popen([sys.executable, "-m", "tarvelo.cli", *map(str, arguments)], env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)


def test_a_closed_pipe_ends_quietly(tmp_path, regressor):
    """`tarvelo predict ... | head -1`: far more output than a pipe holds,
    so the command is still writing when its reader goes away."""
    _, model = regressor
    (tmp_path / "data.csv").write_text("1,2,3\n" * 50000)
    out, err = command("predict", model, tmp_path / "data.csv").communicate(timeout=60)
    assert (len(out.splitlines()), err) == (50001, b"")  # a reader that stays gets every row
    process = command("predict", model, tmp_path / "data.csv")
    assert process.stdout.readline() == b"output.0\n"
    process.stdout.close()
    assert process.stderr.read() == b""
    assert process.wait(timeout=60) == 0


@pytest.mark.parametrize("arguments, message", [
    (["predict", "model.tarvelo"], "tarvelo predict: the following arguments are required: data (see tarvelo"
                                   " predict --help)"),
    (["predict", "m", "d", "--delimiter", ";;"], "tarvelo predict: argument --delimiter: ;; is not a delimiter:"
                                                 " give one character, such as , or ; or tab (see tarvelo predict"
                                                 " --help)"),
    (["show", "m"], "tarvelo: argument command: invalid choice: 'show' (choose from 'info', 'predict', 'convert')"
                    " (see tarvelo --help)"),
    (["convert", "m.tarvelo", "m.txt"], "tarvelo: m.txt: the output's suffix names its format: .tarvelo (a model"
                                        " file), .onnx or .npz"),
], ids=["missing", "delimiter", "command", "suffix"])
def test_usage_errors_exit_2_on_one_line(capsys, arguments, message):
    code, out, err = run(capsys, *arguments)
    assert (code, out, err) == (2, "", message + "\n")


def test_other_failures_are_one_line_too(capsys, monkeypatch, tmp_path):
    code, out, err = run(capsys, "info", tmp_path / "missing.tarvelo")
    assert_one_line_failure(code, out, err, f"{tmp_path / 'missing.tarvelo'}: No such file or directory")

    def fails(*_):
        raise RuntimeError("something\nelse\x1b[31m")

    monkeypatch.setattr(cli, "info", fails)
    code, out, err = run(capsys, "info", CORPUS / "no_layers.tarvelo")
    assert_one_line_failure(code, out, err, "unexpected RuntimeError: something\\nelse\\x1b[31m")
