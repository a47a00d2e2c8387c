"""scikit-learn estimators over Tarvelo networks.

    from tarvelo.sklearn import TarveloClassifier, TarveloRegressor

    model = TarveloRegressor(hidden_layer_sizes=(32,), epochs=300, random_state=0)
    model.fit(X_train, y_train).score(X_test, y_test)

Both are ordinary scikit-learn estimators (get_params, clone, Pipeline,
GridSearchCV, pickle) that train a fresh tarvelo.Network in every fit:
one step per sample on the mean squared error, last layer first, each
layer's gradient passed down through its just-updated weights (not plain
SGD for two layers or more: docs/api.md, NN_TrainOne), every delta
clipped to [-5, 5],
the initial weights and the row order drawn from `random_state`. An
integer random_state gives the same bits on every run.

Needs scikit-learn (Debian: python3-sklearn); the rest of the package
does not.
"""

from __future__ import annotations

import math
import numbers
import warnings

import numpy as np
# scikit-learn ships no type information.
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.multiclass import check_classification_targets, unique_labels
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

try:
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # scikit-learn before 1.6 has it as a method only

    def _validate_data(estimator, *args, **kwargs):
        return estimator._validate_data(*args, **kwargs)


from . import _estimator_file
from . import persistence as _persistence
from .activation import Activation, activation_from
from .errors import NonFiniteError, TarveloError, TrainingDivergedError, TrainingDivergedWarning
from .network import Network
from .callbacks import EarlyStopping
from .history import EpochRecord

__all__ = ["TarveloClassifier", "TarveloRegressor", "load"]

# Network(seed=) takes a 32-bit state.
_SEED_LIMIT = 2**32


def _spread(values: np.ndarray, mean: np.ndarray) -> np.ndarray:
    """Each column's standard deviation, with 1 for a constant column: a
    constant's computed deviation is rounding noise (or 0), and dividing by
    it would blow the column up instead of leaving it at 0."""
    std = values.std(axis=0)
    constant = std <= 10 * np.finfo(np.float64).eps * np.maximum(np.abs(mean), 1.0)
    return np.where(constant, 1.0, std)


def _is_bool(value: object) -> bool:
    return isinstance(value, (bool, np.bool_))


def _is_int(value: object) -> bool:
    return isinstance(value, numbers.Integral) and not _is_bool(value)


def _real(value: object) -> float | None:
    """`value` as a float when it is a real number (not a bool), else None."""
    if _is_bool(value) or not isinstance(value, numbers.Real):
        return None
    return float(value)


class _EpochRecorder:
    """What an estimator keeps of each epoch of Network.fit: the callback
    that extends its curves and counters once an epoch has passed the
    divergence check, and, with held-out rows, the validation measure fit
    calls after the epoch: their mean squared error over every output,
    with the score (R² or accuracy) kept for the callback."""

    def __init__(
        self, estimator: "_TarveloEstimator", validation, stopping: EarlyStopping | None,
        tol: float | None = None, n_iter_no_change: int = 10,
    ) -> None:
        self._estimator = estimator
        self._validation = validation
        self._stopping = stopping
        self._score: float | None = None
        self._tol = tol
        self._n_iter_no_change = n_iter_no_change
        self._best_loss = math.inf
        self._no_improvement = 0

    def validation_loss(self, network: Network) -> float:
        val_inputs, val_targets = self._validation
        outputs = network.forward(val_inputs)
        self._score = self._estimator._output_score(outputs, val_targets)
        return float(np.mean((outputs - val_targets) ** 2))

    def __call__(self, network: Network, record: EpochRecord) -> bool:
        estimator = self._estimator
        estimator.n_iter_ += 1
        estimator.loss_curve_.append(record.error)
        if self._stopping is not None:
            loss, score = record.validation_error, self._score
            # Both were measured by validation_loss after this epoch.
            assert loss is not None and score is not None
            assert estimator.validation_loss_curve_ is not None and estimator.validation_scores_ is not None
            estimator.validation_loss_curve_.append(loss)
            estimator.validation_scores_.append(score)
            # The stopping rule has seen this epoch already (it comes
            # first among fit's callbacks).
            estimator.best_validation_loss_ = self._stopping.best
            estimator.best_epoch_ = self._stopping.best_epoch
        if self._tol is None:
            return False
        # scikit-learn's rule: an epoch whose loss is not below the best so
        # far by tol counts; n_iter_no_change of them in a row stop.
        loss = record.error
        self._no_improvement = self._no_improvement + 1 if loss > self._best_loss - self._tol else 0
        self._best_loss = min(self._best_loss, loss)
        return self._no_improvement >= self._n_iter_no_change


class _TarveloEstimator(BaseEstimator):
    """What the regressor and the classifier share: checking the
    hyperparameters, building the network and training it with
    Network.fit. The subclasses say how targets become network outputs
    and back."""

    # The hyperparameters that must be True or False.
    _flag_names: tuple[str, ...] = ("shuffle", "scale_inputs", "early_stopping")

    # ---- hyperparameters -------------------------------------------------

    def _checked_params(self) -> dict:
        """The hyperparameters, checked now rather than in __init__ or
        set_params, as scikit-learn asks; a bad one raises ValueError."""
        sizes = self.hidden_layer_sizes
        if _is_int(sizes):
            sizes = (sizes,)
        try:
            sizes = tuple(sizes)
        except TypeError:
            raise ValueError(
                f"hidden_layer_sizes must be a tuple of positive integers, got {sizes!r}"
            ) from None
        if not all(_is_int(size) and size >= 1 for size in sizes):
            raise ValueError(
                f"hidden_layer_sizes must be a tuple of positive integers, got {self.hidden_layer_sizes!r}"
            )
        activations = {}
        for name in ("activation", "output_activation"):
            value = getattr(self, name)
            try:
                activations[name] = activation_from(value)
            except TarveloError:
                labels = ", ".join(repr(a.label) for a in Activation)
                raise ValueError(f"{name} must be one of {labels}, got {value!r}") from None
        rate = _real(self.learning_rate)
        if rate is None or not (math.isfinite(rate) and rate > 0):
            raise ValueError(f"learning_rate must be a finite number > 0, got {self.learning_rate!r}")
        for name in ("epochs", "patience", "n_iter_no_change"):
            value = getattr(self, name)
            if not (_is_int(value) and value >= 1):
                raise ValueError(f"{name} must be an integer >= 1, got {value!r}")
        fraction = _real(self.validation_fraction)
        if fraction is None or not 0 < fraction < 1:
            raise ValueError(
                f"validation_fraction must be a number in (0, 1), got {self.validation_fraction!r}"
            )
        tol = None if self.tol is None else _real(self.tol)
        if self.tol is not None and (tol is None or not (math.isfinite(tol) and tol >= 0)):
            raise ValueError(f"tol must be None or a finite number >= 0, got {self.tol!r}")
        for name in self._flag_names:
            if not _is_bool(getattr(self, name)):
                raise ValueError(f"{name} must be True or False, got {getattr(self, name)!r}")
        if not (self.progress is None or _is_bool(self.progress)):
            raise ValueError(f"progress must be True, False or None, got {self.progress!r}")
        return {
            "sizes": [int(size) for size in sizes],
            "activation": activations["activation"],
            "output_activation": activations["output_activation"],
            "learning_rate": rate,
            "epochs": int(self.epochs),
            "patience": int(self.patience),
            "tol": tol,
            "n_iter_no_change": int(self.n_iter_no_change),
        }

    # ---- fitting ----------------------------------------------------------

    def _fit(self, X, y, incremental: bool, classes=None, sample_weight=None):
        params = self._checked_params()
        first = not (incremental and hasattr(self, "network_"))
        X, y = self._checked_training_data(X, y, reset=first)
        weights = self._sample_weights(X, y, sample_weight, incremental)
        if weights is not None and not np.all(weights > 0):
            # A row of weight 0 is as good as absent: it takes no step and
            # counts towards neither the scaling nor the held-out rows. The
            # classes stay those of all of y.
            if classes is None:
                classes = y
            kept = weights > 0
            X, y, weights = X[kept], y[kept], weights[kept]
        if first:
            self._start(X, y, params, classes)
            if incremental:
                self._check_first_chunk(X)
        targets = self._targets(y)
        inputs = self._scaled_inputs(X)
        early = self.early_stopping and not incremental
        if first:
            self.loss_curve_: list[float] = []
            self.n_iter_ = 0
            self.validation_loss_curve_: list[float] | None = [] if early else None
            self.validation_scores_: list[float] | None = [] if early else None
            self.best_validation_loss_: float | None = None
            self.best_epoch_: int | None = None
        validation = None
        if early:
            inputs, val_inputs, targets, val_targets, weights = self._split(inputs, targets, y, weights)
            validation = (val_inputs, val_targets)
        epochs = 1 if incremental else params["epochs"]
        method = "partial_fit" if incremental else "fit"
        self._train(inputs, targets, epochs, params, validation, method, weights)
        return self

    def _sample_weights(self, X, y, sample_weight, incremental: bool) -> np.ndarray | None:
        """The rows' learning-rate factors: sample_weight times the class
        weights; None when every row trains at the learning rate itself
        (then an epoch is one NN_TrainBatch call)."""
        weights = None
        if sample_weight is not None:
            weights = _check_sample_weight(sample_weight, X, dtype=np.float64)
            if np.any(weights < 0):
                raise ValueError("sample_weight must be >= 0")
        class_weights = self._class_sample_weights(y, incremental)
        if class_weights is not None:
            weights = class_weights if weights is None else weights * class_weights
        if weights is not None and not np.any(weights > 0):
            raise ValueError("sample_weight (times class_weight) must have a weight > 0")
        return weights

    def _class_sample_weights(self, y, incremental: bool) -> np.ndarray | None:
        return None

    def _check_first_chunk(self, X) -> None:
        """Warns when the first partial_fit chunk cannot fix a sensible
        input scaling: the scaling is taken from it once and for all."""
        if not self.scale_inputs:
            return
        flat = [int(column) for column in np.flatnonzero(self.input_scale_ == 1.0) if np.ptp(X[:, column]) == 0]
        if len(X) < 2 or flat:
            what = "one row" if len(X) < 2 else f"no spread in feature(s) {flat}"
            warnings.warn(
                f"partial_fit's first chunk has {what}: the input scaling (input_mean_, input_scale_) "
                "is fixed from it, and a feature without spread there is only centred for good. Pass "
                "a first chunk that shows "
                "every feature's spread, or scale the inputs yourself with scale_inputs=False.",
                UserWarning, stacklevel=4,
            )

    def _start(self, X, y, params, classes) -> None:
        """Everything a first fit or partial_fit sets up: the random
        state, the scaling, the output encoding and a freshly seeded
        network."""
        self._rng = check_random_state(self.random_state)
        # One 32-bit seed for the weights; the same RandomState then orders
        # the rows, so an int random_state fixes the whole run.
        seed = int(self._rng.randint(0, _SEED_LIMIT, dtype=np.int64))
        self.input_mean_: np.ndarray | None = None
        self.input_scale_: np.ndarray | None = None
        if self.scale_inputs:
            self.input_mean_ = X.mean(axis=0)
            self.input_scale_ = _spread(X, self.input_mean_)
        self._set_outputs(y, classes)
        widths = [X.shape[1], *params["sizes"], self.n_outputs_]
        network = Network(seed=seed)
        for index, (inputs, outputs) in enumerate(zip(widths[:-1], widths[1:])):
            last = index == len(widths) - 2
            network.add_dense(
                inputs, outputs, params["output_activation"] if last else params["activation"]
            )
        self.network_ = network

    def _split(self, inputs, targets, y, weights):
        """The held-out rows for early stopping, drawn from the run's
        RandomState, and the training rows' weights (None stays None)."""
        stratify = self._stratify(y)
        arrays = [inputs, targets] if weights is None else [inputs, targets, weights]
        try:
            parts = train_test_split(
                *arrays, test_size=self.validation_fraction,
                random_state=self._rng, stratify=stratify,
            )
        except ValueError:
            if stratify is None:
                raise
            # Too few rows of some class to share them out: a plain split.
            parts = train_test_split(*arrays, test_size=self.validation_fraction, random_state=self._rng)
        return (*parts[:4], None if weights is None else parts[4])

    def _train(self, inputs, targets, epochs, params, validation, method: str, weights=None) -> None:
        """`epochs` epochs of Network.fit, the rows ordered by the run's
        RandomState; with `validation`, early stopping that keeps the best
        epoch's weights."""
        rate = params["learning_rate"]
        stopping = None
        if validation is not None:
            stopping = EarlyStopping(patience=params["patience"], watch="validation", restore_best=True)
        recorder = _EpochRecorder(self, validation, stopping, params["tol"], params["n_iter_no_change"])
        try:
            with warnings.catch_warnings():
                # Said below as scikit-learn's ConvergenceWarning instead.
                warnings.simplefilter("ignore", TrainingDivergedWarning)
                history = self.network_.fit(
                    inputs, targets, epochs, rate, shuffle=self.shuffle, seed=self._rng,
                    validation=None if validation is None else recorder.validation_loss,
                    callbacks=[recorder] if stopping is None else [stopping, recorder],
                    progress=self.progress, sample_weight=weights,
                )
        except TrainingDivergedError as error:
            raise TrainingDivergedError(
                f"{type(self).__name__}.{method} stopped in epoch {self.n_iter_ + 1}: {error.reason} "
                f"(learning_rate={rate} may be too large for this data)",
                epoch=self.n_iter_ + 1, reason=error.reason,
            ) from None
        if history.diverged_epoch is not None:
            # The network holds the weights of the epoch with the least
            # loss (early stopping may then have put back its own best).
            diverged = self.n_iter_ + 1
            warnings.warn(
                f"{type(self).__name__}.{method} diverged in epoch {diverged} (its loss "
                f"{history.error[-1]:.6g} against the best {min(self.loss_curve_):.6g}) and stopped "
                f"with the weights of its best epoch; lower learning_rate (now {rate}).",
                ConvergenceWarning, stacklevel=4,
            )
        self.best_loss_ = min(self.loss_curve_)

    @property
    def coefs_(self) -> list[np.ndarray]:
        """Each layer's weights as scikit-learn's MLP gives them:
        coefs_[k] is (inputs, outputs), the transpose of the network's
        row-major (outputs, inputs), for scaled inputs and targets."""
        check_is_fitted(self, "network_")
        return [self.network_.get_weights(k)[0].T.copy() for k in range(len(self.network_.layers))]

    @property
    def intercepts_(self) -> list[np.ndarray]:
        """Each layer's biases, intercepts_[k] of length outputs."""
        check_is_fitted(self, "network_")
        return [self.network_.get_weights(k)[1] for k in range(len(self.network_.layers))]

    # ---- files --------------------------------------------------------------

    def save(self, path_or_file) -> None:
        """Writes the fitted estimator as a whole model file (version 2): the
        network, the input scaling, a regressor's target scaling, and as
        metadata a classifier's labels, the feature names and how it was
        trained. tarvelo.sklearn.load gives back an estimator predicting the
        same bits; the C and C# model APIs (tarvelo_model_open,
        Tarvelo.Model) and the `tarvelo` command predict with it too. A
        path gets the whole file or keeps what it had, as Network.save."""
        check_is_fitted(self)
        _persistence.refuse_empty_layers(self.network_._layer_shapes(), path_or_file)
        _persistence.save_bytes(path_or_file, _estimator_file.model_bytes(self))

    def to_onnx(self, path) -> None:
        """Writes the fitted estimator as an ONNX model (opset 17, float64
        `x` (N, n_features) to `y` (N, n_outputs)): the input scaling as
        Sub and Div, the network as Network.to_onnx writes it, and a
        regressor's target scaling as Mul then Add, so that `y` is
        predict's values (as a column when fitted on 1-D y). A classifier's
        `y` is the network's outputs, one column per class in the order of
        classes_ (a single column for two classes), with no clipping,
        normalising or argmax: predict_proba maps them onto [0, 1] over the
        output activation's range, clips and normalises them. Needs the
        onnx package."""
        check_is_fitted(self)
        from . import onnx_export

        onnx_export.estimator_to_onnx(self, path)

    # ---- prediction helpers ----------------------------------------------

    def _more_tags(self):
        return {
            "_xfail_checks": {
                "check_sample_weights_invariance": (
                    "zero sample_weight drops the rows, but training visits the rest in an order "
                    "that depends on where they stood, as any per-sample training does"
                ),
            },
        }

    def _scaled_inputs(self, X: np.ndarray) -> np.ndarray:
        if self.input_mean_ is None:
            return X
        return (X - self.input_mean_) / self.input_scale_

    def _outputs(self, X) -> np.ndarray:
        check_is_fitted(self)
        X = _validate_data(self, X, reset=False, dtype=np.float64)
        return self.network_.forward(self._predicted_inputs(X))

    def _predicted_inputs(self, X: np.ndarray) -> np.ndarray:
        """The network's inputs for the finite X of a prediction. A finite
        value can still leave the input transform as an infinity ((x -
        mean) overflowing, or a tiny scale, as a model file may hold): the
        whole batch is refused then, as every host refuses it, before
        anything is predicted."""
        if self.input_mean_ is None:
            return X
        with np.errstate(over="ignore", invalid="ignore"):
            inputs = self._scaled_inputs(X)
        finite = np.isfinite(inputs)
        if not finite.all():
            row, column = divmod(int(np.argmin(finite.reshape(-1))), inputs.shape[1])
            sign = "+" if inputs[row, column] > 0 else "-"
            raise NonFiniteError(f"row {row}, feature {column}: the input transform gives {sign}infinity")
        return inputs


class TarveloRegressor(RegressorMixin, _TarveloEstimator):
    """A multi-layer perceptron regressor trained by Tarvelo.

    The network has `hidden_layer_sizes` hidden layers with `activation`
    and one output per target with `output_activation`, and learns one
    step per sample on the mean squared error: the gradient of a sample's
    error is 2 (y - t) / n_outputs; from the last layer to the first, each
    layer's delta is clipped to [-5, 5], its biases and weights are
    updated, and the gradient for the layer below is then taken through
    the weights just updated (docs/api.md, NN_TrainOne).

    Parameters
    ----------
    hidden_layer_sizes : tuple of int, default=(100,)
        The widths of the hidden layers; () for none.
    activation : {"relu", "tanh", "sigmoid", "bipolar_sigmoid", "linear"}, default="relu"
        The hidden layers' activation.
    output_activation : same choices, default="linear"
        The output layer's activation. With scale_targets the network sees
        standardised targets, which a bounded activation cannot reach.
    learning_rate : float, default=0.001
        The step size, > 0 (a hundred ReLU units on ten standardised inputs
        already diverge at 0.01). The nearest scikit-learn setting is
        MLPRegressor(solver="sgd", batch_size=1, momentum=0, alpha=0,
        learning_rate_init=2 * learning_rate / n_outputs), whose rule is
        plain per-sample SGD: the same for a network without hidden
        layers, but with hidden layers Tarvelo's gradient passes through
        the just-updated weights, which damps the lower layers' steps, so
        its stable learning rates are smaller than plain SGD's.
    epochs : int, default=200
        Passes over the training data (the most, with early stopping).
    shuffle : bool, default=True
        Visit the rows in a new order every epoch.
    random_state : int, RandomState instance or None, default=None
        Draws the 32-bit seed of the initial weights, then the held-out
        rows and the row orders. An int gives the same bits every run.
    scale_inputs : bool, default=True
        Standardise each input column with the mean and standard deviation
        of the data the network was created on, by fit or the first
        partial_fit (a constant column is only centred).
    scale_targets : bool, default=True
        Standardise each target the same way, and undo it in predict, so
        that targets far from [-1, 1] train with the usual step sizes.
    early_stopping : bool, default=False
        Hold out `validation_fraction` of the rows, stop once their mean
        squared error has not improved for `patience` epochs, and keep the
        weights of the best epoch. partial_fit never holds rows out.
    validation_fraction : float, default=0.1
        The share of rows held out for early stopping.
    patience : int, default=10
        Epochs without improvement before early stopping ends training.
    tol : float or None, default=None
        With a number >= 0, stop once the training loss has not fallen
        below its best so far by tol for n_iter_no_change epochs in a row
        (scikit-learn's rule; the network keeps its last weights). None
        never stops early this way, so that the default runs train every
        epoch.
    n_iter_no_change : int, default=10
        The epochs without improvement by tol that stop training.
    progress : bool or None, default=False
        A progress bar (tqdm.auto when installed: a widget in Jupyter);
        None shows one in a terminal or an IPython/Jupyter session once
        training lasts more than a second.

    Divergence: when an epoch's loss exceeds the best so far a
    thousandfold or stops being finite, fit stops, puts back the weights
    of the epoch with the least loss and warns with scikit-learn's
    ConvergenceWarning (lower learning_rate). A first epoch that is not
    finite raises tarvelo.TrainingDivergedError: there is nothing to go
    back to.

    sample_weight (fit, partial_fit) scales each row's learning rate: row
    i takes one NN_TrainOne step with learning_rate * sample_weight[i]; a
    row of weight 0 is dropped before the scaling is computed.

    Attributes
    ----------
    network_ : tarvelo.Network
        The trained network (it takes scaled inputs, gives scaled targets).
    coefs_ : list of ndarray
        coefs_[k] is layer k's weights, (inputs, outputs), as scikit-learn's
        MLP has them: the transpose of network_.get_weights(k)[0].
    intercepts_ : list of ndarray
        intercepts_[k] is layer k's biases.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when fitted on data with string column names.
    n_outputs_ : int
    loss_curve_ : list of float
        Each epoch's mean training error (per-sample errors before each
        step, on the scaled targets).
    best_loss_ : float
        The least of loss_curve_.
    n_iter_ : int
        Epochs trained since the network was created.
    validation_loss_curve_, validation_scores_ : list of float or None
        With early stopping: each epoch's mean squared error and R² on the
        held-out rows; None otherwise.
    best_validation_loss_ : float or None
    best_epoch_ : int or None
        The epoch whose weights the network keeps after early stopping.
    input_mean_, input_scale_ : ndarray or None
        The input standardisation (None without scale_inputs).
    target_mean_, target_scale_ : ndarray
        The target standardisation (0 and 1 without scale_targets).
    """

    _flag_names = _TarveloEstimator._flag_names + ("scale_targets",)

    def __init__(
        self,
        hidden_layer_sizes=(100,),
        activation="relu",
        *,
        output_activation="linear",
        learning_rate=0.001,
        epochs=200,
        shuffle=True,
        random_state=None,
        scale_inputs=True,
        scale_targets=True,
        early_stopping=False,
        validation_fraction=0.1,
        patience=10,
        tol=None,
        n_iter_no_change=10,
        progress=False,
    ):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.output_activation = output_activation
        self.learning_rate = learning_rate
        self.epochs = epochs
        self.shuffle = shuffle
        self.random_state = random_state
        self.scale_inputs = scale_inputs
        self.scale_targets = scale_targets
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.patience = patience
        self.tol = tol
        self.n_iter_no_change = n_iter_no_change
        self.progress = progress

    def fit(self, X, y, sample_weight=None):
        """Trains a new network on X (n_samples, n_features) and y
        (n_samples,) or (n_samples, n_outputs); returns self.
        sample_weight (>= 0, one per row) scales each row's learning rate:
        row i steps with learning_rate * sample_weight[i]."""
        return self._fit(X, y, incremental=False, sample_weight=sample_weight)

    def partial_fit(self, X, y, sample_weight=None):
        """One epoch over (X, y), continuing from the current network; the
        first call (on an unfitted estimator) creates it and fixes the
        scaling from this data, with a UserWarning when that chunk has a
        single row or a feature without spread (scale_inputs)."""
        return self._fit(X, y, incremental=True, sample_weight=sample_weight)

    def predict(self, X):
        """The predicted targets: (n_samples,) when fitted on 1-D y,
        (n_samples, n_outputs) otherwise. A value that the input scaling
        takes to an infinity refuses the whole X (tarvelo.NonFiniteError,
        "row r, feature j: the input transform gives +infinity", counting
        from 0), as NaN and infinities in X are refused."""
        outputs = self._outputs(X) * self.target_scale_ + self.target_mean_
        return outputs.ravel() if self._y_was_1d else outputs

    def _more_tags(self):
        return {**super()._more_tags(), "multioutput": True}

    def _checked_training_data(self, X, y, reset):
        X, y = _validate_data(
            self, X, y, reset=reset, dtype=np.float64, multi_output=True, y_numeric=True
        )
        if not reset:
            width = 1 if y.ndim == 1 else y.shape[1]
            if width != self.n_outputs_:
                raise ValueError(f"y has {width} target(s), the network was built for {self.n_outputs_}")
        return X, y

    def _set_outputs(self, y, classes) -> None:
        self._y_was_1d = y.ndim == 1
        targets = y.reshape(len(y), -1).astype(np.float64)
        self.n_outputs_ = targets.shape[1]
        if self.scale_targets:
            self.target_mean_ = targets.mean(axis=0)
            self.target_scale_ = _spread(targets, self.target_mean_)
        else:
            self.target_mean_ = np.zeros(self.n_outputs_)
            self.target_scale_ = np.ones(self.n_outputs_)

    def _targets(self, y) -> np.ndarray:
        targets = y.reshape(len(y), -1).astype(np.float64)
        return (targets - self.target_mean_) / self.target_scale_

    def _stratify(self, y):
        return None

    def _output_score(self, outputs, targets) -> float:
        # R² is the same before and after undoing the target scaling; of a
        # single row it is undefined (and r2_score would warn every epoch).
        if len(targets) < 2:
            return math.nan
        return float(r2_score(targets, outputs))


class TarveloClassifier(ClassifierMixin, _TarveloEstimator):
    """A multi-layer perceptron classifier trained by Tarvelo.

    Labels of any kind (numbers, strings, booleans) are one-hot encoded:
    one output per class, or a single output for two classes, each trained
    towards the top of the output activation's range for its class and the
    bottom otherwise (1 and 0 for "sigmoid", "relu" and "linear"; 1 and -1
    for "tanh" and "bipolar_sigmoid"). Trained on the mean squared error,
    each output estimates the probability of its class; predict_proba maps
    the outputs back to [0, 1] and divides each row by its sum (a
    single output p gives [1 - p, p]), and predict takes the most probable
    class. Those are normalised scores, not calibrated probabilities: wrap
    the classifier in sklearn.calibration.CalibratedClassifierCV for
    calibrated ones.

    Parameters
    ----------
    hidden_layer_sizes : tuple of int, default=(100,)
    activation : {"relu", "tanh", "sigmoid", "bipolar_sigmoid", "linear"}, default="relu"
    output_activation : same choices, default="sigmoid"
    learning_rate : float, default=0.03
        The step size, > 0: larger than the regressor's, since a sigmoid's
        slope (at most 1/4) and the division by n_outputs shrink the
        outputs' gradients, yet small enough for noisy labels (at 0.1 a
        ReLU network on overlapping classes swings to all-or-nothing
        probabilities).
    epochs, shuffle, random_state, scale_inputs, early_stopping,
    validation_fraction, patience, tol, n_iter_no_change, progress :
        As for TarveloRegressor. The rows held out for early stopping keep
        the classes' proportions when every class has enough rows.
    class_weight : "balanced", dict or None, default=None
        Weights of the classes, {label: weight} (others 1) or "balanced"
        (n_samples / (n_classes * count of the class)), applied as
        sample_weight (times any given): each row's learning rate is
        scaled by its class's weight. "balanced" needs fit.

    Attributes
    ----------
    classes_ : ndarray
        The class labels, sorted.
    network_, n_features_in_, feature_names_in_, n_outputs_, loss_curve_,
    best_loss_, n_iter_, validation_loss_curve_, best_validation_loss_,
    best_epoch_, input_mean_, input_scale_, coefs_, intercepts_ :
        As for TarveloRegressor.
    validation_scores_ : list of float or None
        With early stopping, each epoch's accuracy on the held-out rows.
    """

    def __init__(
        self,
        hidden_layer_sizes=(100,),
        activation="relu",
        *,
        output_activation="sigmoid",
        learning_rate=0.03,
        epochs=200,
        shuffle=True,
        random_state=None,
        scale_inputs=True,
        early_stopping=False,
        validation_fraction=0.1,
        patience=10,
        tol=None,
        n_iter_no_change=10,
        class_weight=None,
        progress=False,
    ):
        self.class_weight = class_weight
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.output_activation = output_activation
        self.learning_rate = learning_rate
        self.epochs = epochs
        self.shuffle = shuffle
        self.random_state = random_state
        self.scale_inputs = scale_inputs
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.patience = patience
        self.tol = tol
        self.n_iter_no_change = n_iter_no_change
        self.progress = progress

    def fit(self, X, y, sample_weight=None):
        """Trains a new network on X (n_samples, n_features) and the labels
        y (n_samples,); returns self. sample_weight (>= 0, one per row)
        scales each row's learning rate, times its class's weight."""
        return self._fit(X, y, incremental=False, sample_weight=sample_weight)

    def partial_fit(self, X, y, classes=None, sample_weight=None):
        """One epoch over (X, y), continuing from the current network. The
        first call (on an unfitted estimator) needs `classes`, every label
        that y may ever hold, and fixes the input scaling from this data
        (with a UserWarning when that chunk has a single row or a feature
        without spread). class_weight="balanced" needs fit: a chunk's
        class counts are not the data's."""
        first = not hasattr(self, "network_")
        if first and classes is None:
            raise ValueError("classes must be passed on the first call to partial_fit.")
        if not first and classes is not None and not np.array_equal(
            unique_labels(classes), self.classes_
        ):
            raise ValueError(
                f"classes={classes!r} differs from the classes of the first call, {self.classes_!r}"
            )
        return self._fit(X, y, incremental=True, classes=classes, sample_weight=sample_weight)

    def predict_proba(self, X):
        """Normalised class scores, (n_samples, n_classes), rows summing to
        1, columns in the order of classes_: not calibrated probabilities
        (see CalibratedClassifierCV). X is refused as the regressor's
        predict refuses it, before anything is computed from it."""
        return self._probabilities(self._outputs(X))

    def predict_log_proba(self, X):
        """The logarithm of predict_proba (-inf where it is 0)."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    def predict(self, X):
        """The most probable class of each row (the first of equals)."""
        probabilities = self.predict_proba(X)  # first, so that an unfitted one says so
        return self.classes_[np.argmax(probabilities, axis=1)]

    def _checked_training_data(self, X, y, reset):
        X, y = _validate_data(self, X, y, reset=reset, dtype=np.float64)
        check_classification_targets(y)
        return X, y

    def _set_outputs(self, y, classes) -> None:
        labels = unique_labels(y if classes is None else classes)
        if len(labels) < 2:
            raise ValueError(
                f"{type(self).__name__} needs at least 2 classes in y, got 1 class: {labels[0]!r}"
            )
        self.classes_ = labels
        self.n_outputs_ = 1 if len(labels) == 2 else len(labels)
        bipolar = activation_from(self.output_activation) in (Activation.TANH, Activation.BIPOLAR_SIGMOID)
        self._low, self._high = (-1.0, 1.0) if bipolar else (0.0, 1.0)

    def _indices(self, y) -> np.ndarray:
        # Looked up label by label first: comparing arrays of strings with
        # arrays of numbers is not something NumPy does elementwise.
        known = set(self.classes_.tolist())
        unknown = [label for label in unique_labels(y).tolist() if label not in known]
        if unknown:
            raise ValueError(f"y holds labels not in classes_ {self.classes_!r}: {unknown!r}")
        return np.searchsorted(self.classes_, y)

    def _targets(self, y) -> np.ndarray:
        index = self._indices(y)
        if self.n_outputs_ == 1:
            hot = (index == 1).reshape(-1, 1)
        else:
            hot = index.reshape(-1, 1) == np.arange(self.n_outputs_)
        return np.where(hot, self._high, self._low)

    def _stratify(self, y):
        return y

    def _class_sample_weights(self, y, incremental: bool) -> np.ndarray | None:
        if self.class_weight is None:
            return None
        if isinstance(self.class_weight, str) and self.class_weight == "balanced":
            if incremental:
                raise ValueError(
                    'class_weight="balanced" needs fit; for partial_fit pass a dict of class weights '
                    "(for instance computed once with sklearn.utils.class_weight.compute_class_weight)"
                )
        elif not isinstance(self.class_weight, dict):
            raise ValueError(f'class_weight must be None, "balanced" or a dict, got {self.class_weight!r}')
        return compute_sample_weight(self.class_weight, y)

    def _probabilities(self, outputs: np.ndarray) -> np.ndarray:
        # Each output estimates its class's probability on the activation's
        # range; outside [0, 1] it is clipped before the rows are normalised.
        scores = np.clip((outputs - self._low) / (self._high - self._low), 0.0, 1.0)
        if self.n_outputs_ == 1:
            return np.hstack([1.0 - scores, scores])
        totals = scores.sum(axis=1, keepdims=True)
        uniform = np.full_like(scores, 1.0 / scores.shape[1])
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(totals > 0, scores / totals, uniform)

    def _output_score(self, outputs, targets) -> float:
        predicted = np.argmax(self._probabilities(outputs), axis=1)
        if self.n_outputs_ == 1:
            actual = (targets[:, 0] == self._high).astype(int)
        else:
            actual = np.argmax(targets, axis=1)
        return float(accuracy_score(actual, predicted))


def load(path_or_file):
    """The fitted TarveloRegressor or TarveloClassifier saved in a model file
    (by save, or by any host that writes the same sections), predicting the
    same bits as the one saved.

    A classifier's labels are text in the file; the metadata key label_type
    turns them back into ints, floats or booleans, and any other labels come
    back as strings. The training history (loss_curve_ and the like) is not
    saved. Raises ModelFileError for a damaged file, as Network.load does,
    and for a file that holds no estimator (no layers, or metadata such as
    label_type, a label, epochs, learning_rate, seed or target_ndim that
    does not parse; also an InvalidArgumentError), naming the file and
    what is wrong."""
    model, name = _persistence.read_model(path_or_file)
    return _estimator_file.restore(model, name, TarveloRegressor, TarveloClassifier)
