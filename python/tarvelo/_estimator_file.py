"""How a fitted TarveloRegressor or TarveloClassifier becomes a whole
model file (version 2: the network, its input and output transforms and
metadata) and back, for the estimators' save and tarvelo.sklearn.load.

What goes into the file (docs/model-file.md, "The estimators' files"):

- the input transform (input_mean_, input_scale_) when the estimator
  scales its inputs;
- a regressor's output transform: shift target_mean_, scale
  target_scale_, the very arithmetic of its predict;
- the metadata: estimator, tarvelo.version, seed (random_state, when it
  is an int), epochs, learning_rate, feature.j (feature_names_in_, when
  fitted on named columns), and for a classifier label.i = str(classes_[i])
  with label_type (int, float, bool or str: what the labels' text turns
  back into), for a regressor target_ndim (1 or 2: predict's shape).

Kept apart from sklearn.py, which takes scikit-learn's imports, so that
the rules of the file sit in one place."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional

import numpy as np

from . import model_file as _model_file
from ._version import __version__
from .activation import Activation
from .errors import InvalidArgumentError
from .network import Network
from .persistence import network_from_model

REGRESSOR, CLASSIFIER = "TarveloRegressor", "TarveloClassifier"


def model_bytes(estimator: Any) -> bytes:
    """The version 2 model file of a fitted estimator."""
    network: Network = estimator.network_
    metadata: Dict[str, str] = {"estimator": type(estimator).__name__, "tarvelo.version": __version__}
    state = estimator.random_state
    if isinstance(state, (int, np.integer)) and not isinstance(state, (bool, np.bool_)):
        metadata["seed"] = str(int(state))
    metadata["epochs"] = str(int(estimator.epochs))
    metadata["learning_rate"] = repr(float(estimator.learning_rate))
    output_transform = None
    if hasattr(estimator, "classes_"):
        classes = estimator.classes_
        metadata["label_type"] = _label_type(classes)
        for index, label in enumerate(classes.tolist()):
            metadata[f"label.{index}"] = str(label)
    else:
        output_transform = (estimator.target_mean_, estimator.target_scale_)
        metadata["target_ndim"] = "1" if estimator._y_was_1d else "2"
    for index, name in enumerate(getattr(estimator, "feature_names_in_", ())):
        metadata[f"feature.{index}"] = str(name)
    input_transform = None
    if estimator.input_mean_ is not None:
        input_transform = (estimator.input_mean_, estimator.input_scale_)
    return _model_file.encode(
        network._layer_shapes(), network._all_weights(), input_transform, output_transform, metadata
    )


def _label_type(classes: np.ndarray) -> str:
    kind = classes.dtype.kind
    if kind == "b":
        return "bool"
    if kind in "iu":
        return "int"
    if kind == "f":
        return "float"
    return "str"


_LABEL_READERS: Dict[str, Callable[[str], Any]] = {
    "int": int,
    "float": float,
    "bool": lambda text: text == "True",
    "str": str,
}


def labels(metadata: Dict[str, str]) -> Optional[np.ndarray]:
    """classes_ from label.0, label.1, ... and label_type; None without
    labels."""
    texts: List[str] = []
    while f"label.{len(texts)}" in metadata:
        texts.append(metadata[f"label.{len(texts)}"])
    if not texts:
        return None
    read = _LABEL_READERS.get(metadata.get("label_type", "str"), str)
    return np.array([read(text) for text in texts])


def restore(model: _model_file.Model, regressor_class: type, classifier_class: type) -> Any:
    """A fitted estimator predicting what the saved one predicted, bit for
    bit. Its hyperparameters are those the file tells (the layers,
    activations, epochs, learning_rate, random_state from seed, whether
    inputs and targets are scaled); the training history is not in the
    file, so loss_curve_ starts empty."""
    if not model.layers:
        raise InvalidArgumentError("a model file without layers holds no estimator")
    metadata = dict(model.metadata)
    classes = labels(metadata)
    kind = metadata.get("estimator", CLASSIFIER if classes is not None else REGRESSOR)
    if kind not in (REGRESSOR, CLASSIFIER):
        raise InvalidArgumentError(f"the file holds a {kind}, not a Tarvelo estimator")
    if kind == CLASSIFIER and classes is None:
        raise InvalidArgumentError("the file holds a TarveloClassifier without its labels")
    activations = [Activation(code) for _, _, code in model.layers]
    params: Dict[str, Any] = {
        "hidden_layer_sizes": tuple(outputs for _, outputs, _ in model.layers[:-1]),
        "output_activation": activations[-1].label,
        "scale_inputs": model.input_transform is not None,
    }
    if len(activations) > 1:
        params["activation"] = activations[0].label
    if "epochs" in metadata:
        params["epochs"] = int(metadata["epochs"])
    if "learning_rate" in metadata:
        params["learning_rate"] = float(metadata["learning_rate"])
    if "seed" in metadata:
        params["random_state"] = int(metadata["seed"])
    n_in, n_out = model.layers[0][0], model.layers[-1][1]
    if kind == CLASSIFIER:
        estimator = classifier_class(**params)
        estimator.classes_ = classes
        bipolar = activations[-1] in (Activation.TANH, Activation.BIPOLAR_SIGMOID)
        estimator._low, estimator._high = (-1.0, 1.0) if bipolar else (0.0, 1.0)
    else:
        transform = model.output_transform
        identity = transform is None or (np.all(transform.shift == 0) and np.all(transform.scale == 1))
        estimator = regressor_class(**params, scale_targets=not identity)
        estimator.target_mean_ = np.zeros(n_out) if transform is None else transform.shift
        estimator.target_scale_ = np.ones(n_out) if transform is None else transform.scale
        estimator._y_was_1d = metadata.get("target_ndim", "1" if n_out == 1 else "2") == "1"
    estimator.n_outputs_ = n_out
    estimator.n_features_in_ = n_in
    names = [metadata[f"feature.{j}"] for j in range(n_in) if f"feature.{j}" in metadata]
    if names and len(names) == n_in:
        estimator.feature_names_in_ = np.array(names, dtype=object)
    estimator.input_mean_ = None if model.input_transform is None else model.input_transform.shift
    estimator.input_scale_ = None if model.input_transform is None else model.input_transform.scale
    estimator.loss_curve_ = []
    estimator.n_iter_ = 0
    estimator.validation_loss_curve_ = estimator.validation_scores_ = None
    estimator.best_validation_loss_ = estimator.best_epoch_ = None
    estimator._rng = np.random.RandomState(params.get("random_state"))
    estimator.network_ = network_from_model(Network, model)
    return estimator
