"""The `tarvelo` command (tarvelo.cli): info shows what a model file holds
and names a damaged file's fault as every reader does; predict gives, from
CSV, exactly what the saved estimator predicts."""

import csv
import io

import numpy as np
import pytest
from numpy.testing import assert_array_equal

from tarvelo.cli import main

from conftest import REPOSITORY

CORPUS = REPOSITORY / "contract" / "model_files"
pd = pytest.importorskip("pandas")
sklearn = pytest.importorskip("tarvelo.sklearn")


def run(capsys, *arguments):
    code = main([str(argument) for argument in arguments])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def test_info_shows_layers_transforms_metadata_and_checksum(capsys):
    path = CORPUS / "v2_whole_model.tarvelo"
    code, out, err = run(capsys, "info", path)
    assert (code, err) == (0, "")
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
        "  label.0: température (°C)",
        "  feature.0: débit",
        "  feature.1: Δp",
        "  estimator: TarveloRegressor",
        "  note: a=b\tc\\d",
        "  x=y: ",
        "checksum: 0xD6C2A6EE, matches the file's bytes",
    ]


@pytest.mark.parametrize("name", ["bad_checksum", "v2_metadata_repeated_key", "v2_input_scale_zero", "."])
def test_info_of_a_refused_file_says_what_every_reader_says(capsys, name):
    rows = [line.split("\t") for line in (CORPUS / "expected.tsv").read_text(encoding="utf-8").splitlines()]
    file = name if name == "." else f"{name}.tarvelo"
    message = next(row[5] for row in rows if row[0] == file and row[1] == "default")
    code, out, err = run(capsys, "info", CORPUS / file)
    assert (code, out) == (1, "")
    assert err == f"tarvelo: {CORPUS / file}: {message}\n"


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(40, 3)) * [1.0, 50.0, 0.02] + [0.0, 300.0, -1.0]
    return pd.DataFrame(X, columns=["flow", "température", "Δp"])


def read_csv(text):
    return list(csv.reader(io.StringIO(text)))


def test_predict_picks_named_columns_in_any_order_and_gives_the_same_bits(capsys, tmp_path, table):
    y = table.to_numpy() @ [1.0, 0.01, 30.0]
    regressor = sklearn.TarveloRegressor(hidden_layer_sizes=(5,), epochs=3, random_state=1).fit(table, y)
    regressor.save(tmp_path / "model.tarvelo")
    shuffled = table[["Δp", "flow", "température"]].assign(comment="ignored")
    shuffled.to_csv(tmp_path / "data.csv", index=False, float_format="%r")
    code, out, err = run(capsys, "predict", tmp_path / "model.tarvelo", tmp_path / "data.csv")
    assert (code, err) == (0, "")
    rows = read_csv(out)
    assert rows[0] == ["output.0"]
    predicted = np.array([float(row[0]) for row in rows[1:]])
    assert_array_equal(predicted.view(np.uint64), regressor.predict(table).view(np.uint64))

    # Without a header, the columns in the model's order; to a file with -o.
    table.to_csv(tmp_path / "plain.csv", index=False, header=False, float_format="%r")
    code, out, _ = run(capsys, "predict", tmp_path / "model.tarvelo", tmp_path / "plain.csv",
                       "-o", tmp_path / "out.csv")
    assert (code, out) == (0, "")
    assert read_csv((tmp_path / "out.csv").read_text()) == rows


@pytest.mark.parametrize("classes", [["chêne", "hêtre", "if"], ["non", "oui"]], ids=["three", "two"])
def test_predict_gives_a_classifiers_labels(capsys, tmp_path, table, classes):
    labels = np.array(classes)[np.arange(len(table)) % len(classes)]
    classifier = sklearn.TarveloClassifier(hidden_layer_sizes=(5,), epochs=3, random_state=2).fit(table, labels)
    classifier.save(tmp_path / "model.tarvelo")
    table.to_csv(tmp_path / "data.csv", index=False, float_format="%r")
    code, out, err = run(capsys, "predict", tmp_path / "model.tarvelo", tmp_path / "data.csv")
    assert (code, err) == (0, "")
    assert read_csv(out) == [["label"]] + [[label] for label in classifier.predict(table)]


@pytest.mark.parametrize(
    "data, message",
    [
        ("flow,Δp\n1,2\n", "no column named température"),
        ("1,2\n", "row 1 has 2 columns, the model takes 3 inputs"),
        ("flow,température,Δp\n1,x,3\n", "row 2, column 2: 'x' is not a number"),
    ],
    ids=["missing-name", "too-few-columns", "not-a-number"],
)
def test_predict_refuses_data_it_cannot_read(capsys, tmp_path, table, data, message):
    regressor = sklearn.TarveloRegressor(hidden_layer_sizes=(3,), epochs=1, random_state=0)
    regressor.fit(table, table["flow"]).save(tmp_path / "model.tarvelo")
    (tmp_path / "data.csv").write_text(data, encoding="utf-8")
    code, out, err = run(capsys, "predict", tmp_path / "model.tarvelo", tmp_path / "data.csv",
                         "-o", tmp_path / "out.csv")
    assert (code, out) == (1, "")
    assert message in err
    assert not (tmp_path / "out.csv").exists()
