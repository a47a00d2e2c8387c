"""The estimators' whole model files: TarveloRegressor.save and
TarveloClassifier.save write version 2 files (network, transforms,
metadata) and tarvelo.sklearn.load gives back estimators that predict the
same bits; the file's transforms alone, applied as every host applies
them, give the saved estimator's predictions."""

import io
import warnings
from pathlib import Path

import numpy as np
import pytest
from numpy.testing import assert_array_equal
from sklearn.exceptions import NotFittedError

import tarvelo
from tarvelo.model_file import decode
from tarvelo.sklearn import TarveloClassifier, TarveloRegressor, load

pd = pytest.importorskip("pandas")

SMALL = {"hidden_layer_sizes": (6, 4), "epochs": 4, "random_state": 5}


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


@pytest.fixture(scope="module")
def features():
    # Columns of very different sizes, so that a scaling lost or misapplied
    # shows in every prediction.
    rng = np.random.default_rng(11)
    return rng.normal(size=(50, 3)) * [0.01, 3.0, 400.0] + [2.0, -7.0, 1e4]


def saved_and_loaded(estimator, tmp_path):
    path = tmp_path / "model.tarvelo"
    estimator.save(path)
    return path, load(path)


@pytest.mark.parametrize("targets", ["1d", "2d"])
def test_a_regressor_with_scaled_inputs_and_targets_predicts_the_same_bits(features, targets, tmp_path):
    y = features @ [30.0, 0.2, 0.001] + 500.0
    if targets == "2d":
        y = np.column_stack([y, -3 * y + 1])
    regressor = TarveloRegressor(**SMALL).fit(features, y)
    path, loaded = saved_and_loaded(regressor, tmp_path)
    assert isinstance(loaded, TarveloRegressor)
    assert loaded.predict(features).shape == regressor.predict(features).shape
    assert_array_equal(bits(loaded.predict(features)), bits(regressor.predict(features)))
    assert loaded.get_params() == regressor.get_params()

    # The file alone, as the C and C# hosts read it: the input transform,
    # the network, then the output transform, product rounded before sum.
    model = decode(path.read_bytes())
    assert path.read_bytes()[8] == 2
    with tarvelo.Network.load(path) as network:
        outputs = network.forward(model.input_transform.to_inputs(features))
    by_hand = outputs * model.output_transform.scale + model.output_transform.shift
    assert_array_equal(bits(by_hand.reshape(regressor.predict(features).shape)), bits(regressor.predict(features)))
    assert model.metadata["estimator"] == "TarveloRegressor"
    assert model.metadata["tarvelo.version"] == tarvelo.__version__
    assert (model.metadata["seed"], model.metadata["epochs"], model.metadata["learning_rate"]) == ("5", "4", "0.001")


def test_a_classifier_with_string_labels_and_named_features_predicts_the_same(features, tmp_path):
    rng = np.random.default_rng(2)
    labels = np.array(["setosa", "versicolor", "virginica", "naïve"])[rng.integers(0, 4, len(features))]
    frame = pd.DataFrame(features, columns=["largeur", "hauteur", "Δ"])
    classifier = TarveloClassifier(**SMALL).fit(frame, labels)
    path, loaded = saved_and_loaded(classifier, tmp_path)
    assert isinstance(loaded, TarveloClassifier)
    assert_array_equal(bits(loaded.predict_proba(frame)), bits(classifier.predict_proba(frame)))
    assert_array_equal(loaded.predict(frame), classifier.predict(frame))
    assert_array_equal(loaded.classes_, classifier.classes_)
    assert list(loaded.feature_names_in_) == ["largeur", "hauteur", "Δ"]
    with pytest.raises(ValueError, match="feature names"):
        loaded.predict(frame.rename(columns={"Δ": "delta"}))
    model = decode(path.read_bytes())
    assert model.output_transform is None
    assert [model.metadata[f"label.{i}"] for i in range(4)] == sorted(set(labels))
    assert model.metadata["label_type"] == "str"


@pytest.mark.parametrize(
    "classes, label_type",
    [
        (np.array([-3, 7, 12]), "int"),
        (np.array([-2.0, 3.0, 2.0**60]), "float"),
        (np.array([False, True]), "bool"),
        (np.array(["no", "yes"]), "str"),
    ],
    ids=["int", "float", "bool", "str-binary"],
)
def test_labels_come_back_as_the_type_they_were(features, classes, label_type):
    y = classes[np.arange(len(features)) % len(classes)]
    classifier = TarveloClassifier(**SMALL).fit(features, y)
    buffer = io.BytesIO()
    classifier.save(buffer)
    assert decode(buffer.getvalue()).metadata["label_type"] == label_type
    loaded = load(io.BytesIO(buffer.getvalue()))
    assert loaded.classes_.tolist() == classifier.classes_.tolist()
    assert [type(label) for label in loaded.classes_.tolist()] == [type(c) for c in classifier.classes_.tolist()]
    assert_array_equal(bits(loaded.predict_proba(features)), bits(classifier.predict_proba(features)))


def test_without_input_scaling_there_is_no_input_transform(features, tmp_path):
    y = features[:, 0] * 100
    regressor = TarveloRegressor(**SMALL, scale_inputs=False, scale_targets=False).fit(features, y)
    path, loaded = saved_and_loaded(regressor, tmp_path)
    model = decode(path.read_bytes())
    assert model.input_transform is None
    assert (loaded.scale_inputs, loaded.scale_targets) == (False, False)
    assert_array_equal(bits(loaded.predict(features)), bits(regressor.predict(features)))


def test_a_loaded_estimator_trains_on(features, tmp_path):
    y = np.where(features[:, 1] > -7.0, "up", "down")
    classifier = TarveloClassifier(**SMALL).fit(features, y)
    _, loaded = saved_and_loaded(classifier, tmp_path)
    loaded.partial_fit(features, y)
    assert loaded.n_iter_ == 1 and len(loaded.loss_curve_) == 1


def test_what_holds_no_estimator_is_refused(tmp_path):
    with pytest.raises(NotFittedError):
        TarveloRegressor().save(tmp_path / "never.tarvelo")
    assert not (tmp_path / "never.tarvelo").exists()
    with tarvelo.Network() as empty:
        empty.save(tmp_path / "empty.tarvelo")
    with pytest.raises(tarvelo.InvalidArgumentError, match="without layers"):
        load(tmp_path / "empty.tarvelo")
    damaged = bytearray((tmp_path / "empty.tarvelo").read_bytes())
    damaged[-1] ^= 1
    with pytest.raises(tarvelo.ModelFileError, match="bad checksum"):
        load(io.BytesIO(bytes(damaged)))


def test_a_plain_network_file_loads_as_a_regressor_of_its_outputs(tmp_path):
    with tarvelo.Network(seed=4) as network:
        network.add_dense(2, 3, "tanh")
        network.add_dense(3, 1, "linear")
        network.save(tmp_path / "plain.tarvelo")
        x = np.array([[0.5, -1.0], [2.0, 0.25]])
        expected = network.forward(x).ravel()
    loaded = load(tmp_path / "plain.tarvelo")
    assert_array_equal(bits(loaded.predict(x)), bits(expected))


# ---- every file of the corpus, and metadata that does not parse --------------

CORPUS = Path(__file__).resolve().parents[2] / "contract" / "model_files"


def _corpus_files():
    """(file, outcome columns) of each file's row with the default options."""
    rows = []
    for line in (CORPUS / "expected.tsv").read_text(encoding="utf-8").splitlines():
        file, options, *columns = line.split("\t")
        if not line.startswith("#") and options == "default":
            rows.append(pytest.param(file, columns, id=file))
    return rows


@pytest.mark.parametrize("file, columns", _corpus_files())
def test_load_refuses_what_the_reader_refuses_and_predicts_with_the_rest(file, columns):
    path = CORPUS / file
    if columns[0] == "refused":
        with pytest.raises(tarvelo.ModelFileError) as raised:
            load(path)
        assert str(raised.value) == f"{path}: {columns[3]}"
        return
    model = decode(path.read_bytes())
    if not model.layers:
        with pytest.raises(tarvelo.ModelFileError) as raised:
            load(path)
        assert str(raised.value) == f"{path}: a model file without layers holds no estimator"
        return
    estimator = load(path)
    X = np.linspace(-1.5, 2.0, 3 * estimator.n_features_in_).reshape(3, -1)
    with np.errstate(over="ignore"):
        overflows = model.input_transform is not None and not np.isfinite(model.input_transform.to_inputs(X)).all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # X has no feature names
        if overflows:
            with pytest.raises(tarvelo.NonFiniteError, match="the input transform gives"):
                estimator.predict(X)
            return
        predicted = estimator.predict(X)
    assert len(predicted) == 3
    if isinstance(estimator, TarveloClassifier):
        assert set(predicted.tolist()) <= set(estimator.classes_.tolist())
        assert len(estimator.classes_) == max(2, model.layers[-1][1])


def test_a_value_the_input_transform_takes_to_infinity_refuses_the_batch(features, tmp_path):
    # A scale of 5e-324 makes (1 - 0) / scale overflow.
    tiny = load(CORPUS / "v2_input_scale_tiny.tarvelo")
    with pytest.raises(tarvelo.NonFiniteError) as raised:
        tiny.predict(np.array([[0.0, 0.0], [0.0, 1e-300], [1.0, 1.0]]))
    assert str(raised.value) == "row 2, feature 0: the input transform gives +infinity"
    # A fitted estimator too: feature 0's spread is about 0.01, so dividing
    # by it takes a value near the largest double to an infinity.
    classifier = TarveloClassifier(**SMALL).fit(features, features[:, 2] > 1e4)
    X = features[:4].copy()
    X[3, 0] = -1.7e308
    for predict in (classifier.predict, classifier.predict_proba):
        with pytest.raises(tarvelo.NonFiniteError, match=r"^row 3, feature 0: the input transform gives -infinity$"):
            predict(X)
    # A value that is not finite itself keeps scikit-learn's refusal.
    X[3, 0] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        classifier.predict(X)


def _estimator_file(metadata, outputs=1):
    layers = [(2, outputs, 3)]
    return tarvelo.model_file.encode(layers, [(np.zeros((outputs, 2)), np.zeros(outputs))], metadata=metadata)


CLASSES = {"label.0": "1", "label.1": "2"}

# (metadata, outputs, what follows "<file>: ")
UNPARSABLE = {
    "epochs-exponent": ({"epochs": "1e9"}, 1, 'metadata epochs is "1e9", not a whole number'),
    "epochs-zero": ({"epochs": "0"}, 1, 'metadata epochs is "0", not a whole number from 1 to 2147483647'),
    "epochs-long": ({"epochs": "9" * 5000}, 1,
                    f'metadata epochs is "{"9" * 5000}", not a whole number from 1 to 2147483647'),
    "seed-negative": ({"seed": "-1"}, 1, 'metadata seed is "-1", not a whole number from 0 to 4294967295'),
    "seed-spaces": ({"seed": " 7"}, 1, 'metadata seed is " 7", not a whole number'),
    "rate-text": ({"learning_rate": "fast"}, 1, 'metadata learning_rate is "fast", not a finite number > 0'),
    "rate-nan": ({"learning_rate": "nan"}, 1, 'metadata learning_rate is "nan", not a finite number > 0'),
    "rate-zero": ({"learning_rate": "0.0"}, 1, 'metadata learning_rate is "0.0", not a finite number > 0'),
    "target-ndim": ({"target_ndim": "3"}, 1, 'metadata target_ndim is "3", not 1 or 2'),
    "target-ndim-1-of-2": ({"target_ndim": "1"}, 2, 'metadata target_ndim is "1", but the model has 2 outputs'),
    "label-type": ({**CLASSES, "label_type": "complex"}, 1,
                   'metadata label_type is "complex", not int, float, bool or str'),
    "label-int": ({**CLASSES, "label.1": "x\n", "label_type": "int"}, 1,
                  'label 1 is "x\\n", not an int as label_type says'),
    "label-float": ({**CLASSES, "label.0": "1,5", "label_type": "float"}, 1,
                    'label 0 is "1,5", not a float as label_type says'),
    "label-bool": ({**CLASSES, "label_type": "bool"}, 1,
                   'label 0 is "1", not a bool (True or False) as label_type says'),
    "estimator": ({"estimator": "\x1b[31mMLP"}, 1,
                  'metadata estimator is "\\x1b[31mMLP", not TarveloRegressor or TarveloClassifier'),
    "classifier-without-labels": ({"estimator": "TarveloClassifier"}, 2,
                                  "metadata estimator is TarveloClassifier, but the file holds no labels"),
}


@pytest.mark.parametrize("metadata, outputs, detail", UNPARSABLE.values(), ids=UNPARSABLE.keys())
def test_metadata_that_does_not_parse_is_refused_naming_the_file_and_key(metadata, outputs, detail, tmp_path):
    path = tmp_path / "model.tarvelo"
    path.write_bytes(_estimator_file(metadata, outputs))
    with pytest.raises(tarvelo.ModelFileError) as raised:
        load(path)
    assert str(raised.value) == f"{path}: {detail}"
    assert isinstance(raised.value, tarvelo.InvalidArgumentError)


@pytest.mark.parametrize(
    "metadata, classes",
    [
        ({"label.0": "-3", "label.1": "12", "label_type": "int"}, [-3, 12]),
        ({"label.0": "-inf", "label.1": "2.5", "label_type": "float"}, [-np.inf, 2.5]),
        ({"label.0": "False", "label.1": "True", "label_type": "bool"}, [False, True]),
        ({"label.0": " 1", "label.1": "x", "label_type": "str"}, [" 1", "x"]),
        ({"label.0": "a", "label.1": "b"}, ["a", "b"]),
    ],
    ids=["int", "float-special", "bool", "str", "no-label-type"],
)
def test_labels_that_parse_come_back_as_label_type_says(metadata, classes):
    loaded = load(io.BytesIO(_estimator_file({**metadata, "epochs": "3", "seed": "4294967295"})))
    np.testing.assert_array_equal(loaded.classes_, classes)
    assert (loaded.epochs, loaded.random_state) == (3, 4294967295)
    assert loaded.predict(np.zeros((1, 2))).tolist()[0] in loaded.classes_.tolist()
