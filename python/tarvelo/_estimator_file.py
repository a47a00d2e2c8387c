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

import math
import re
from typing import Any, Callable, Dict, Mapping, Optional

import numpy as np

from . import model_file as _model_file
from ._text import escape_control
from ._version import __version__
from .activation import Activation
from .errors import InvalidArgumentError
from .network import Network
from .persistence import network_from_model

REGRESSOR, CLASSIFIER = "TarveloRegressor", "TarveloClassifier"
_MOST_EPOCHS = 2**31 - 1
_SEED_LIMIT = 2**32  # np.random.RandomState takes a seed below it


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


class EstimatorFileError(_model_file.ModelFileError, InvalidArgumentError):
    """A sound model file that tarvelo.sklearn.load cannot make an
    estimator of: no layers, or metadata that does not say what an
    estimator needs (an unknown estimator, a label or training setting
    that does not parse). `problem` is "not an estimator", `offset` None,
    and the message reads "<file>: <detail>"."""

    def __init__(self, name: str, detail: str) -> None:
        self.name = name
        self.problem = "not an estimator"
        self.offset = None
        self.detail = detail
        Exception.__init__(self, f"{name}: {detail}")


_WHOLE = re.compile(r"-?[0-9]+", re.ASCII)


def _whole(text: str) -> Optional[int]:
    """The int that `text` writes as str(int) does, or None (for more
    digits than int() reads too, 4300: its cost grows with the text)."""
    if not _WHOLE.fullmatch(text) or len(text) > 4000:
        return None
    return int(text)


def _real(text: str) -> Optional[float]:
    """The float that `text` writes as repr(float) does (nan and inf too),
    or None; no spaces or underscores, which float() would pass over."""
    if text != text.strip() or "_" in text:
        return None
    try:
        return float(text)
    except ValueError:
        return None


def _bool(text: str) -> Optional[bool]:
    return {"True": True, "False": False}.get(text)


# label_type -> (how a label's text becomes its value, None when it cannot,
# and the words for what it should be).
_LABEL_READERS: Dict[str, tuple[Callable[[str], Any], str]] = {
    "int": (_whole, "an int"),
    "float": (_real, "a float"),
    "bool": (_bool, "a bool (True or False)"),
    "str": (str, "a str"),
}


def _quoted(text: str) -> str:
    return f'"{escape_control(text)}"'


def labels(metadata: Mapping[str, str], count: int, name: str) -> Optional[np.ndarray]:
    """classes_ from label.0 ... label.{count - 1} (the model file's reader
    has checked they are exactly there) and label_type; None without
    labels."""
    if f"{_model_file.LABEL_PREFIX}0" not in metadata:
        return None
    kind = metadata.get("label_type", "str")
    if kind not in _LABEL_READERS:
        raise EstimatorFileError(
            name, f"metadata label_type is {_quoted(kind)}, not int, float, bool or str"
        )
    read, what = _LABEL_READERS[kind]
    values = []
    for index in range(count):
        text = metadata[f"{_model_file.LABEL_PREFIX}{index}"]
        value = read(text)
        if value is None:
            raise EstimatorFileError(name, f"label {index} is {_quoted(text)}, not {what} as label_type says")
        values.append(value)
    return np.array(values)


def _setting(metadata: Mapping[str, str], key: str, read: Callable[[str], Any], what: str, name: str) -> Any:
    """The value of a training setting in the metadata, as `read` makes it
    (None when it cannot); absent, None."""
    if key not in metadata:
        return None
    value = read(metadata[key])
    if value is None:
        raise EstimatorFileError(name, f"metadata {key} is {_quoted(metadata[key])}, not {what}")
    return value


def _whole_setting(metadata: Mapping[str, str], key: str, low: int, high: int, name: str) -> Optional[int]:
    """A setting that is a whole number from `low` to `high`; absent, None."""
    if key not in metadata:
        return None
    text = metadata[key]
    if not _WHOLE.fullmatch(text):
        raise EstimatorFileError(name, f"metadata {key} is {_quoted(text)}, not a whole number")
    # Twenty digits are past either bound, and int() of them is cheap.
    if len(text) > 20 or not low <= int(text) <= high:
        raise EstimatorFileError(name, f"metadata {key} is {_quoted(text)}, not a whole number from {low} to {high}")
    return int(text)


def _rate(text: str) -> Optional[float]:
    value = _real(text)
    return value if value is not None and math.isfinite(value) and value > 0 else None


def restore(model: _model_file.Model, name: str, regressor_class: type, classifier_class: type) -> Any:
    """A fitted estimator predicting what the saved one predicted, bit for
    bit. Its hyperparameters are those the file tells (the layers,
    activations, epochs, learning_rate, random_state from seed, whether
    inputs and targets are scaled); the training history is not in the
    file, so loss_curve_ starts empty. Raises EstimatorFileError, naming
    the file (`name`), for a model without layers and for metadata that
    does not parse; everything is read before the network is built."""
    if not model.layers:
        raise EstimatorFileError(name, "a model file without layers holds no estimator")
    metadata = model.metadata
    n_in, n_out = model.layers[0][0], model.layers[-1][1]
    classes = labels(metadata, _model_file.label_count(model.layers), name)
    kind = metadata.get("estimator", CLASSIFIER if classes is not None else REGRESSOR)
    if kind not in (REGRESSOR, CLASSIFIER):
        raise EstimatorFileError(name, f"metadata estimator is {_quoted(kind)}, not {REGRESSOR} or {CLASSIFIER}")
    if kind == CLASSIFIER and classes is None:
        raise EstimatorFileError(name, f"metadata estimator is {CLASSIFIER}, but the file holds no labels")
    activations = [Activation(code) for _, _, code in model.layers]
    params: Dict[str, Any] = {
        "hidden_layer_sizes": tuple(outputs for _, outputs, _ in model.layers[:-1]),
        "output_activation": activations[-1].label,
        "scale_inputs": model.input_transform is not None,
    }
    if len(activations) > 1:
        params["activation"] = activations[0].label
    settings = {
        "epochs": _whole_setting(metadata, "epochs", 1, _MOST_EPOCHS, name),
        "learning_rate": _setting(metadata, "learning_rate", _rate, "a finite number > 0", name),
        "random_state": _whole_setting(metadata, "seed", 0, _SEED_LIMIT - 1, name),
    }
    params.update((parameter, value) for parameter, value in settings.items() if value is not None)
    if kind == REGRESSOR:
        # predict gives 1-D results (target_ndim 1) of a single output only.
        ndim = _setting(metadata, "target_ndim", {"1": 1, "2": 2}.get, "1 or 2", name)
        if ndim == 1 and n_out != 1:
            raise EstimatorFileError(name, f'metadata target_ndim is "1", but the model has {n_out} outputs')
        y_was_1d = (n_out == 1) if ndim is None else ndim == 1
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
        estimator._y_was_1d = y_was_1d
    estimator.n_outputs_ = n_out
    estimator.n_features_in_ = n_in
    names = _feature_names(metadata, n_in)
    if names is not None:
        estimator.feature_names_in_ = names
    estimator.input_mean_ = None if model.input_transform is None else model.input_transform.shift
    estimator.input_scale_ = None if model.input_transform is None else model.input_transform.scale
    estimator.loss_curve_ = []
    estimator.n_iter_ = 0
    estimator.validation_loss_curve_ = estimator.validation_scores_ = None
    estimator.best_validation_loss_ = estimator.best_epoch_ = None
    estimator._rng = np.random.RandomState(params.get("random_state"))
    estimator.network_ = network_from_model(Network, model)
    return estimator


def _feature_names(metadata: Mapping[str, str], n_in: int) -> Optional[np.ndarray]:
    """feature_names_in_ from feature.0 ... feature.{n_in - 1}, when the
    metadata names every input; None otherwise. Looks at no more names
    than the metadata holds."""
    prefix = "feature."
    if sum(key.startswith(prefix) for key in metadata) < n_in:
        return None
    names = [metadata.get(f"{prefix}{j}") for j in range(n_in)]
    if any(text is None for text in names):
        return None
    return np.array(names, dtype=object)
