"""The estimators' whole model files: TarveloRegressor.save and
TarveloClassifier.save write version 2 files (network, transforms,
metadata) and tarvelo.sklearn.load gives back estimators that predict the
same bits; the file's transforms alone, applied as every host applies
them, give the saved estimator's predictions."""

import io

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
