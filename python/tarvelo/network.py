"""A dense feed-forward network held by the Tarvelo library."""

from __future__ import annotations

import ctypes
import math
import os
import time
import warnings
from typing import Callable, Iterable, NamedTuple, Sequence

import numpy as np
import numpy.typing as npt

# C_INT_MIN and SAVE_FORMAT_VERSION are not used here but stay importable
# from this module, where they were defined before.
from ._arguments import C_INT_MAX, C_INT_MIN  # noqa: F401
from ._arguments import batch as _batch
from ._arguments import c_int as _c_int
from ._arguments import doubles as _doubles
from ._arguments import integer as _integer
from ._arguments import pointer as _pointer
from ._arguments import real as _real
from ._arguments import require_finite as _require_finite
from ._arguments import sample as _sample
from ._library import library
from . import monitor as _monitor
from . import persistence as _persistence
from .persistence import SAVE_FORMAT_VERSION, PathOrFile  # noqa: F401
from .initial_weights import STATE_MODULUS, draw_weights
from ._weight_bound import WeightBound, largest_magnitude
from .history import EpochRecord, History, mean_squared_error
from .progress import progress_reporter
from .activation import Activation, ActivationLike, activation_from
from .errors import (
    ArgumentTypeError,
    EmptyNetworkError,
    InvalidArgumentError,
    LayerIndexError,
    LengthError,
    NonFiniteLearningRateError,
    OutOfMemoryError,
    TarveloError,
    TrainingDivergedError,
    TrainingDivergedWarning,
    UnknownHandleError,
    WidthMismatchError,
)


class Layer(NamedTuple):
    """The shape of one dense layer as added to a network."""

    inputs: int
    outputs: int
    activation: Activation


def _held_out_count(fraction: object, rows: int) -> int:
    """How many of `rows` rows fit(validation_fraction=) holds out."""
    value = _real(fraction, "validation_fraction")
    if not 0 < value < 1:
        raise InvalidArgumentError(f"validation_fraction must be between 0 and 1, got {value}")
    # Rounded to the nearest row: ceil would make 0.7 of 10 rows 8, as
    # 0.7 * 10 is 7.000000000000001 in doubles.
    count = max(1, math.floor(value * rows + 0.5))
    if count >= rows:
        raise InvalidArgumentError(
            f"validation_fraction {value} of {rows} row(s) holds out {count}, "
            "leaving none to train on"
        )
    return count


def _rebuild_network(cls: type, state: dict) -> "Network":
    """A new network from the state a pickle carries."""
    # Pickles name this function by its place here, those of earlier
    # versions too, so it stays here and hands over to persistence.
    return _persistence.rebuild_network(cls, state)


class _BestWeights:
    """The weights of the epoch with the least error so far, kept in
    buffers of their own (read with one NN_GetWeights call a layer, so
    that keeping them costs an epoch little), for fit to put back when
    training diverges."""

    def __init__(self, network: "Network", handle: int) -> None:
        self._network = network
        self.epoch = 0
        self.error = math.inf
        self._weights = [
            (np.empty((outputs, inputs)), np.empty(outputs))
            for inputs, outputs, _ in network._layer_shapes()
        ]
        self._reads = [
            (handle, index, _pointer(W), W.size, _pointer(b), b.size)
            for index, (W, b) in enumerate(self._weights)
        ]

    def keep(self, epoch: int, error: float) -> None:
        get_weights = library().NN_GetWeights
        for read in self._reads:
            if not get_weights(*read):
                self._network._call_failed("NN_GetWeights")
        self.epoch, self.error = epoch, error

    def restore(self) -> None:
        self._network._put_weights(self._weights)


class Network:
    """A network in the Tarvelo library, freed by close() (or on leaving a
    `with` block, or when garbage-collected).

        with Network() as net:
            net.add_dense(4, 8, "tanh")
            net.add_dense(8, 3, "sigmoid")
            history = net.fit(X, T, epochs=200, learning_rate=0.1)
            y = net.forward(X)

    check_finite (default True) refuses NaN and infinite inputs, targets,
    weights and learning rates with NonFiniteError, and stops training once
    the error or the weights stop being finite: fit puts back its best
    epoch's weights and warns with TrainingDivergedWarning, and raises
    TrainingDivergedError when there is no such epoch (see fit).
    With check_finite=False every value goes to the library as it is, which
    lets NaN spread as the C interface documents.

    seed (0 <= seed < 2**32) seeds the initial weights, and nothing else:
    it gives the network a weight generator of its own, from which every
    add_dense draws its initial weights, in order, with the library's
    formula (see tarvelo.draw_weights), so the same seed and layers give
    the same weights on any thread, at any time, in any host. Seed 1 gives
    what the library draws for the first network on a fresh thread.
    Without a seed the weights come from the calling thread's generator in
    the library. (fit's `seed` is another thing: it only orders the
    shuffled rows and picks the rows validation_fraction holds out.)

    copy.copy, copy.deepcopy and pickling make a new network with a handle
    of its own and the same layers and weights (and, for a seeded network,
    its generator's state), so a network can be sent to another process
    (multiprocessing, joblib). Building the copy draws its layers' initial
    weights from the calling thread's generator before the copied weights
    replace them, so later networks on that thread start from other
    weights than they would have without the copy.
    """

    def __init__(self, *, check_finite: bool = True, seed: int | None = None) -> None:
        self._handle: int | None = None
        self._layers: list[Layer] = []
        self._generator_state: int | None = None
        # Moves on with every write of the weights (training included), so
        # fit can tell whether anything but its own epochs wrote them.
        self._weights_version = 0
        if seed is not None:
            seed = _integer(seed, "seed")
            if not 0 <= seed < STATE_MODULUS:
                raise InvalidArgumentError(f"seed must be 0 to {STATE_MODULUS - 1}, got {seed}")
            self._generator_state = seed
        self.check_finite = bool(check_finite)
        handle = library().NN_Create()
        if handle == 0:
            raise TarveloError("NN_Create returned 0: no handle left or out of memory")
        self._handle = handle

    # ---- lifecycle -------------------------------------------------------

    def close(self) -> None:
        """Frees the network in the library. Calling it again does nothing;
        any other operation afterwards raises UnknownHandleError."""
        handle, self._handle = self._handle, None
        if handle is not None:
            library().NN_Free(handle)

    @property
    def closed(self) -> bool:
        """True once close() has been called."""
        return self._handle is None

    @property
    def handle(self) -> int:
        """The library's handle, for calling the C exports directly."""
        # Whoever holds the handle may write the weights behind our back.
        self._weights_version += 1
        return self._live_handle()

    def __enter__(self) -> "Network":
        self._live_handle()
        return self

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        self.close()

    def __del__(self) -> None:
        # At interpreter exit the library or its module may already be gone.
        try:
            self.close()
        except Exception:
            pass

    def __reduce__(self) -> tuple:
        # The handle means nothing in another process, nor to a second
        # owner in this one: copies and pickles carry layers and weights.
        return (_rebuild_network, (type(self), _persistence.network_state(self)))

    def __repr__(self) -> str:
        if self._handle is None:
            return "<tarvelo.Network closed>"
        if not self._layers:
            return f"<tarvelo.Network handle={self._handle} no layers>"
        shape = "-".join(
            [str(self._layers[0].inputs)]
            + [f"{layer.outputs}({layer.activation.label})" for layer in self._layers]
        )
        return f"<tarvelo.Network handle={self._handle} {shape}>"

    # ---- shape -----------------------------------------------------------

    def add_dense(self, inputs: int, outputs: int, activation: ActivationLike) -> None:
        """Appends a fully connected layer. `activation` is a name ("sigmoid",
        "relu", "tanh", "linear", "bipolar_sigmoid") or its code 0..4. The
        first layer fixes the input width; each later one must take the
        previous layer's output width.

        The initial weights come from the calling thread's generator or,
        for a network created with a seed, from the network's own
        generator (biases 0). NN_AddDense still advances the calling
        thread's generator for a seeded network too (the drawn weights
        then replace what it drew), so later unseeded networks on that
        thread start where they would after an unseeded one."""
        handle = self._live_handle()
        inputs = _c_int(inputs, "inputs")
        outputs = _c_int(outputs, "outputs")
        kind = activation_from(activation)
        if inputs < 0 or outputs < 0:
            raise InvalidArgumentError(
                f"layer widths must not be negative, got inputs={inputs}, outputs={outputs}"
            )
        if self._layers and inputs != self._layers[-1].outputs:
            index = len(self._layers)
            raise WidthMismatchError(
                f"inputs of layer {index} (the output of layer {index - 1})",
                self._layers[-1].outputs,
                inputs,
            )
        # The weight exports count in C ints: a larger layer could be built
        # but its weights never read or written.
        if inputs * outputs > C_INT_MAX:
            raise InvalidArgumentError(
                f"layer {inputs}x{outputs} is too large: {inputs * outputs} weights, "
                f"at most {C_INT_MAX}"
            )
        drawn = None
        if self._generator_state is not None:
            drawn = draw_weights(self._generator_state, inputs, outputs, kind)
        if not library().NN_AddDense(handle, inputs, outputs, int(kind)):
            self._call_failed("NN_AddDense")
        self._layers.append(Layer(inputs, outputs, kind))
        if drawn is not None:
            state, weights = drawn
            self._write_weights(len(self._layers) - 1, weights, np.zeros(outputs), check=False)
            self._generator_state = state

    @property
    def layers(self) -> tuple[Layer, ...]:
        """The layers added so far, as (inputs, outputs, activation) tuples."""
        self._live_handle()
        return tuple(self._layers)

    @property
    def input_size(self) -> int:
        """The input width (0 without layers)."""
        return library().NN_InputSize(self._live_handle())

    @property
    def output_size(self) -> int:
        """The output width (0 without layers)."""
        return library().NN_OutputSize(self._live_handle())

    # ---- inference and training -----------------------------------------

    def forward(self, x: npt.ArrayLike) -> np.ndarray:
        """Outputs for one sample (a sequence or 1-D array → 1-D array) or a
        batch (a 2-D array, one sample a row → 2-D array)."""
        handle = self._live_handle()
        n_in, n_out = self._widths()
        inputs = _doubles(x, "x")
        if inputs.ndim > 2:
            raise InvalidArgumentError(
                f"x must be one sample (1-D) or a batch (2-D), got shape {inputs.shape}"
            )
        if inputs.ndim == 2:
            inputs = _batch(inputs, "x", n_in)
        else:
            inputs = _sample(inputs, "x", n_in)
        if self.check_finite:
            _require_finite(inputs, "x")
        return self._run(handle, inputs, n_in, n_out)

    def train_one(self, x: npt.ArrayLike, target: npt.ArrayLike, learning_rate: float) -> float:
        """One gradient step on one sample; returns its mean squared error
        measured before the step (NaN when it is not finite). Every delta is
        clipped to [-5, 5] before the update. learning_rate must be finite
        and greater than 0, whatever check_finite says.

        With check_finite, a NaN error (the network's outputs overflowed or
        its weights are no longer finite) raises TrainingDivergedError; the
        step has been taken then."""
        handle = self._live_handle()
        n_in, n_out = self._widths()
        inputs = _sample(x, "x", n_in)
        targets = _sample(target, "target", n_out)
        rate = self._learning_rate(learning_rate)
        if self.check_finite:
            _require_finite(inputs, "x")
            _require_finite(targets, "target")
        error = ctypes.c_double()
        self._weights_version += 1
        if not library().NN_TrainOne(
            handle, _pointer(inputs), n_in, _pointer(targets), n_out, rate, ctypes.byref(error)
        ):
            self._call_failed("NN_TrainOne")
        if self.check_finite and n_out > 0 and not math.isfinite(error.value):
            raise TrainingDivergedError(
                "train_one: the sample's error is not finite: the network's outputs "
                "overflow or its weights are NaN or infinite"
            )
        return error.value

    def train_batch(self, X: npt.ArrayLike, T: npt.ArrayLike, learning_rate: float) -> float:
        """One gradient step per row, in order; returns the mean of the
        finite per-sample errors. For a network with one output, T may be
        1-D. learning_rate must be finite and greater than 0.

        The library reports 0.0 when no sample's error was finite. With
        check_finite such a batch, or one whose mean is not finite, raises
        TrainingDivergedError (the steps have been taken then); a 0.0 that
        this returns is a perfect fit."""
        handle = self._live_handle()
        inputs, targets = self._training_batch(X, T)
        rate = self._learning_rate(learning_rate)
        mean = self._train_rows(handle, inputs, targets, rate)
        if self.check_finite:
            problem = self._divergence(mean, inputs, targets)
            if problem:
                raise TrainingDivergedError(f"train_batch: {problem}", reason=problem)
        return mean

    def fit(
        self,
        X: npt.ArrayLike,
        T: npt.ArrayLike,
        epochs: int,
        learning_rate: float,
        *,
        shuffle: bool = True,
        seed: int | np.random.Generator | np.random.RandomState | None = 0,
        validation: tuple[npt.ArrayLike, npt.ArrayLike] | Callable[["Network"], float] | None = None,
        validation_fraction: float | None = None,
        callbacks: Iterable[Callable[["Network", EpochRecord], object]] = (),
        progress: bool | None = None,
        monitor: bool = False,
        divergence_factor: float | None = 1e3,
        sample_weight: npt.ArrayLike | None = None,
    ) -> History:
        """Trains for `epochs` passes over (X, T), one train_batch step per
        row, and returns the History of each epoch's mean error.

        learning_rate: a finite number greater than 0, whatever
            check_finite says (InvalidArgumentError otherwise).
        shuffle: visit the rows in a new order every epoch.
        seed: seeds the NumPy generator (np.random.default_rng(seed); None
            for a fresh one) that draws the shuffled orders and the rows
            validation_fraction holds out, so the same call gives the same
            bits every time. It seeds nothing else: the initial weights
            are Network(seed=)'s. A NumPy Generator or RandomState is
            drawn from as it is (and moved on), so that consecutive fits
            can share one stream of row orders.
        validation: (X_val, T_val), whose mean squared error is recorded
            after every epoch; or a callable(network) -> float that
            measures the validation error itself, lower being better
            (the estimators in tarvelo.sklearn record their own figures
            this way).
        validation_fraction: instead of `validation`, hold out
            fraction * rows of the rows, rounded to the nearest whole row
            (halves up) but at least one, as validation data; 0 < fraction
            < 1, and at least one row must be left to train on. They are
            the first of np.random.default_rng(seed).permutation(rows),
            drawn before any shuffle; the rest train in their original
            order.
        callbacks: called as callback(network, record) after every epoch
            with an EpochRecord; a true result stops training (see
            EarlyStopping). A callback with an on_fit_end(network, history)
            method has it called once training ends or is stopped, but not
            when fit raises.
        progress: a progress bar on stderr (tqdm.auto when installed, so a
            notebook gets its widget; a plain line otherwise). None shows
            one in a terminal or an IPython/Jupyter session, and only once
            the run has lasted more than a second.
        monitor: push every epoch's mean error to the monitor's history.
        divergence_factor: stop when training diverges, that is when an
            epoch's error exceeds the least error of the epochs before it
            by this factor (> 1; default 1000) or, with check_finite, the
            error or the weights stop being finite. fit then puts back the
            weights of that best epoch, warns with
            tarvelo.TrainingDivergedWarning (lower the learning rate) and
            returns; the History's diverged_epoch and restored_epoch say
            what happened, its error list ends with the diverged epoch,
            and the callbacks are not called for that epoch (their
            on_fit_end is). None turns this off: training then runs on
            while the error grows, and non-finite values raise as below.
        sample_weight: one weight >= 0 per row of X: row i trains with the
            learning rate learning_rate * sample_weight[i], one NN_TrainOne
            step each (a weight of 0 skips the row), and the epoch's error
            is the weighted mean of the rows' errors. Slower than the
            unweighted epochs, which run in one NN_TrainBatch call.

        Raises TrainingDivergedError (carrying the history so far) as soon
        as the error or the weights stop being finite when there is no
        earlier epoch to go back to (the first epoch, or any epoch with
        divergence_factor=None); the network keeps the weights of that
        moment. The weights are read back for that
        only when a bound on how far the epoch can have moved them (every
        delta is clipped) cannot vouch that they stayed finite: once per
        fit in ordinary training, and after any other write of the
        weights between epochs (see tarvelo._weight_bound)."""
        handle = self._live_handle()
        inputs, targets = self._training_batch(X, T)
        epoch_count = _integer(epochs, "epochs")
        if epoch_count < 1:
            raise InvalidArgumentError(f"epochs must be at least 1, got {epoch_count}")
        rate = self._learning_rate(learning_rate)
        factor = None
        if divergence_factor is not None:
            factor = _real(divergence_factor, "divergence_factor")
            if not factor > 1.0:
                raise InvalidArgumentError(f"divergence_factor must be > 1 or None, got {divergence_factor!r}")
        weights = None
        if sample_weight is not None:
            weights = self._sample_weights(sample_weight, inputs.shape[0])
        checked_data = None
        if validation is not None and validation_fraction is not None:
            raise InvalidArgumentError("pass validation or validation_fraction, not both")
        measure = validation if callable(validation) else None
        if validation is not None and measure is None:
            if not isinstance(validation, (tuple, list)) or len(validation) != 2:
                raise ArgumentTypeError("validation must be a pair (X_val, T_val)")
            checked_data = self._training_batch(*validation, names=("validation X", "validation T"))
        held_out = None
        if validation_fraction is not None:
            held_out = _held_out_count(validation_fraction, inputs.shape[0])
        callbacks = list(callbacks)
        for callback in callbacks:
            if not callable(callback):
                raise ArgumentTypeError(f"callbacks must be callables, not {callback!r}")
        rng = seed if isinstance(seed, (np.random.Generator, np.random.RandomState)) else (
            np.random.default_rng(seed)
        )
        if held_out is not None:
            order = rng.permutation(inputs.shape[0])
            kept, held = np.sort(order[held_out:]), np.sort(order[:held_out])
            checked_data = inputs[held], targets[held]
            inputs, targets = inputs[kept], targets[kept]
            if weights is not None:
                weights = weights[kept]

        # Spares the weights' read-back after an epoch that certainly left
        # them finite: the largest step a row takes bounds them all.
        largest_rate = rate if weights is None else rate * float(np.max(weights, initial=0.0))
        bound = (
            WeightBound(self._layer_shapes(), inputs, targets, largest_rate) if self.check_finite else None
        )
        best = _BestWeights(self, handle) if factor is not None else None
        history = History()
        reporter = progress_reporter(progress, epoch_count)
        start = time.perf_counter()
        try:
            for epoch in range(1, epoch_count + 1):
                if shuffle:
                    order = rng.permutation(inputs.shape[0])
                    epoch_inputs, epoch_targets = inputs[order], targets[order]
                    epoch_weights = None if weights is None else weights[order]
                else:
                    epoch_inputs, epoch_targets, epoch_weights = inputs, targets, weights
                if epoch_weights is None:
                    mean = self._train_rows(handle, epoch_inputs, epoch_targets, rate)
                else:
                    mean = self._train_weighted_rows(handle, epoch_inputs, epoch_targets, rate, epoch_weights)
                history.error.append(mean)
                problem = None
                if bound is not None:
                    problem = self._divergence(
                        mean, inputs, targets, check_weights=not bound.vouches(self._weights_version),
                        bound=bound,
                    )
                    if problem and (best is None or best.epoch == 0):
                        raise TrainingDivergedError(
                            f"fit stopped in epoch {epoch}: {problem} (learning_rate {rate} may be "
                            "too large)", epoch=epoch, history=history, reason=problem,
                        )
                if best is not None:
                    assert factor is not None
                    if problem is None and best.error > 0.0 and mean > factor * best.error:
                        problem = f"the error {mean:.6g} is over {factor:g} times the best, {best.error:.6g}"
                    if problem:
                        best.restore()
                        history.diverged_epoch, history.restored_epoch = epoch, best.epoch
                        history.stopped_early = True
                        warnings.warn(TrainingDivergedWarning(
                            f"fit diverged in epoch {epoch}: {problem}; the weights of epoch "
                            f"{best.epoch} (error {best.error:.6g}) are restored. Lower the "
                            f"learning rate (now {rate}).",
                            epoch=epoch, best_epoch=best.epoch, reason=problem,
                        ), stacklevel=2)
                        break
                    if mean < best.error:
                        best.keep(epoch, mean)
                if monitor:
                    _monitor.push(mean)
                validation_error = None
                if measure is not None:
                    validation_error = float(measure(self))
                    history.validation_error.append(validation_error)
                elif checked_data is not None:
                    val_inputs, val_targets = checked_data
                    outputs = self._run(handle, val_inputs, val_inputs.shape[1], val_targets.shape[1])
                    validation_error = mean_squared_error(outputs, val_targets)
                    history.validation_error.append(validation_error)
                record = EpochRecord(epoch, mean, validation_error, time.perf_counter() - start)
                reporter.update(record)
                stop = [bool(callback(self, record)) for callback in callbacks]
                if any(stop) and epoch < epoch_count:
                    history.stopped_early = True
                    break
            for callback in callbacks:
                on_fit_end = getattr(callback, "on_fit_end", None)
                if callable(on_fit_end):
                    on_fit_end(self, history)
        finally:
            reporter.close()
            history.seconds = time.perf_counter() - start
        return history

    # ---- weights ---------------------------------------------------------

    def get_weights(self, layer: int) -> tuple[np.ndarray, np.ndarray]:
        """(W, b) of a layer (negative indices count from the last): W is
        outputs x inputs, W[i, j] the weight from input j to output i."""
        handle = self._live_handle()
        index = self._layer_index(layer)
        inputs, outputs, _ = self._layers[index]
        weights = np.empty((outputs, inputs))
        biases = np.empty(outputs)
        if not library().NN_GetWeights(
            handle, index, _pointer(weights), weights.size, _pointer(biases), outputs
        ):
            self._call_failed("NN_GetWeights")
        return weights, biases

    def set_weights(self, layer: int, W: npt.ArrayLike, b: npt.ArrayLike) -> None:
        """Overwrites a layer's weights (outputs x inputs) and biases."""
        self._live_handle()
        self._write_weights(self._layer_index(layer), W, b, check=self.check_finite)

    # ---- files -----------------------------------------------------------

    def save(self, path_or_file: PathOrFile) -> None:
        """Writes the layers (widths and activations) and every weight and
        bias, bit for bit.

        - A path whose name ends in .npz (any case) gets a NumPy .npz
          archive, the format of earlier versions of this package.
        - Any other path gets the portable model file (.tarvelo by
          convention) at exactly that path, with no suffix added: the
          format that the C (include/tarvelo_model.h) and C# hosts read
          and write too, byte for byte the same for the same network.
        - A binary file object (anything with .write, io.BytesIO too)
          gets the portable model file.

        The file is built whole in memory first. A path gets it through a
        temporary file "<name>.tmp-<process id>-<n>" in the same folder,
        flushed to the disk and then renamed over the path, so a save that
        is refused or fails (a full disk) leaves the file that was there
        byte for byte as it was, and no other file behind; a save killed
        by a signal may leave that temporary file, never a half-written
        model. A file larger than the process may write (POSIX
        RLIMIT_FSIZE) is refused before anything is written (OSError,
        "<path>: writing it failed (N bytes exceed the file size limit of
        M bytes); the previous file is unchanged"). A symbolic link is
        written through: the link stays and the file it finally names is
        replaced, keeping its permission bits; a link to nothing ("<path>:
        is a symbolic link to <target>, which does not exist") and a
        directory ("<path>: is a directory") are refused. A device or a
        pipe (/dev/stdout, a FIFO) is written to directly.

        A layer of 0 inputs or 0 outputs, which add_dense allows, has no
        place in a file: such a network is refused (InvalidArgumentError,
        "<path>: layer k has 0 outputs, at least 1: a model file holds no
        empty layer") and nothing is written."""
        _persistence.save(self, path_or_file)

    def to_onnx(self, path: str | os.PathLike) -> None:
        """Writes the network as an ONNX model (opset 17, float64 input
        `x` (N, inputs) and output `y` (N, outputs)): each layer a Gemm
        with transB=1, its initializers the weights and biases bit for bit,
        then the activation (BipolarSigmoid as 2 * Sigmoid - 1). Needs the
        onnx package; python/README.md says how close ONNX Runtime's
        outputs come to forward's."""
        from . import onnx_export

        self._live_handle()
        onnx_export.network_to_onnx(self, path)

    @classmethod
    def load(
        cls, path_or_file: PathOrFile, *, check_finite: bool = True, allow_non_finite: bool = False
    ) -> "Network":
        """A new network rebuilt from a file written by save(), or by any
        Tarvelo host: a path or a readable binary file object (io.BytesIO
        too). Portable model files and .npz archives are told apart by
        their first bytes, whatever the name.

        - allow_non_finite=True loads a file holding NaN or infinite
          weights, bit for bit, and nothing more: the new network still
          checks what it is given later as check_finite says. It is the
          option C calls TARVELO_MODEL_ALLOW_NON_FINITE and C#
          allowNonFinite.
        - check_finite (default True) is the new network's check_finite,
          which governs its later inputs, targets and weights too;
          check_finite=False also loads non-finite weights.

        Raises NotASavedNetworkError (ModelFileError for a damaged model
        file, naming the byte where it goes wrong, or for a directory, a
        device or a pipe, refused before anything is read) for any other
        kind of file. An .npz archive's arrays are held to its layer table
        by the shapes their headers declare before any of their data is
        decompressed, so no archive makes the load read or allocate more
        than the network it describes. Everything is checked before the
        network is created, so a refused file leaves no network behind.
        Adding the layers draws their initial weights from the calling
        thread's generator, as any add_dense does, before the saved ones
        replace them."""
        return _persistence.load(
            cls, path_or_file, check_finite=check_finite, allow_non_finite=allow_non_finite
        )

    # ---- models from other frameworks ------------------------------------

    @classmethod
    def from_torch(cls, module: object, **options: object) -> "Network":
        """A new network with the layers and exact weights of a PyTorch
        nn.Sequential of nn.Linear layers with ReLU, Tanh, Sigmoid,
        Identity or no activation between them; anything else is refused
        (tarvelo.convert.ConversionError) naming the module. options go to
        Network(). tarvelo.convert.import_torch keeps the metadata too."""
        from . import convert

        return convert.import_torch(module).to_network(**options)

    @classmethod
    def from_sklearn(cls, estimator: object, *, logits: bool = False, **options: object) -> "Network":
        """A new network from a fitted scikit-learn MLPRegressor or
        MLPClassifier. A softmax output is refused unless logits=True,
        which imports the logits (the same argmax)."""
        from . import convert

        return convert.import_sklearn(estimator, logits=logits).to_network(**options)

    @classmethod
    def from_onnx(
        cls, path_or_bytes: object, *, logits: bool = False, allow_external_data: bool = False, **options: object
    ) -> "Network":
        """A new network from an ONNX graph of dense layers (a path, the
        file's bytes or a ModelProto): Gemm, or MatMul then Add, with Relu,
        Tanh, Sigmoid (or 2 Sigmoid - 1), Identity or nothing between them.
        A tensor stored in a file beside the graph is read only with
        allow_external_data=True, and only from inside the graph's folder."""
        from . import convert

        imported = convert.import_onnx(path_or_bytes, logits=logits, allow_external_data=allow_external_data)
        return imported.to_network(**options)

    # ---- internal protocol -----------------------------------------------
    # What the rest of the package (persistence, the fit callbacks) uses of
    # a network, instead of its attributes. Not public API, but within the
    # package these are the only ways in: whatever Network keeps, and how,
    # stays its own business.

    def _ensure_open(self) -> None:
        """Raises UnknownHandleError once the network is closed."""
        self._live_handle()

    def _layer_shapes(self) -> list[tuple[int, int, int]]:
        """(inputs, outputs, activation code) of every layer, in order."""
        self._live_handle()
        return [(layer.inputs, layer.outputs, int(layer.activation)) for layer in self._layers]

    def _all_weights(self) -> list[tuple[np.ndarray, np.ndarray]]:
        """(W, b) of every layer, in order, as get_weights gives them."""
        return [self.get_weights(index) for index in range(len(self._layers))]

    def _put_weights(self, weights: Sequence[tuple[object, object]]) -> None:
        """Writes (W, b) into the first len(weights) layers, bit for bit:
        unchecked for finiteness, whatever check_finite says."""
        self._live_handle()
        for index, (W, b) in enumerate(weights):
            self._write_weights(index, W, b, check=False)

    def _add_layer_with_weights(
        self, inputs: int, outputs: int, activation: ActivationLike, W: object, b: object
    ) -> None:
        """add_dense, then its weights replaced by (W, b) bit for bit."""
        self.add_dense(inputs, outputs, activation)
        self._write_weights(len(self._layers) - 1, W, b, check=False)

    def _generator_snapshot(self) -> int | None:
        """The state of the network's own weight generator (None for a
        network without a seed), for copies and pickles."""
        return self._generator_state

    def _resume_generator(self, state: int | None) -> None:
        """Continues the weight generator from a _generator_snapshot()."""
        self._generator_state = state

    # ---- helpers ---------------------------------------------------------

    def _live_handle(self) -> int:
        if self._handle is None:
            raise UnknownHandleError("the network is closed")
        return self._handle

    def _widths(self) -> tuple[int, int]:
        if not self._layers:
            raise EmptyNetworkError("the network has no layers; add one with add_dense")
        return self._layers[0].inputs, self._layers[-1].outputs

    def _layer_index(self, layer: object) -> int:
        index = _integer(layer, "layer")
        count = len(self._layers)
        if not -count <= index < count:
            raise LayerIndexError(
                f"layer index {index} out of range: the network has {count} layer(s)"
            )
        return index % count

    def _training_batch(
        self, X: object, T: object, names: tuple[str, str] = ("X (inputs)", "T (targets)")
    ) -> tuple[np.ndarray, np.ndarray]:
        """(X, T) checked against the network's widths (and for finiteness)."""
        n_in, n_out = self._widths()
        input_name, target_name = names
        inputs = _batch(X, input_name, n_in)
        targets = _doubles(T, target_name)
        if targets.ndim == 1 and n_out == 1:
            targets = targets.reshape(-1, 1)
        targets = _batch(targets, target_name, n_out, rows=inputs.shape[0])
        if self.check_finite:
            _require_finite(inputs, input_name)
            _require_finite(targets, target_name)
        return inputs, targets

    @staticmethod
    def _learning_rate(value: object) -> float:
        """The learning rate, finite and positive whatever check_finite says:
        it is a setting, not data, and a negative one trains uphill."""
        rate = _real(value, "learning_rate")
        if not math.isfinite(rate):
            raise NonFiniteLearningRateError(
                f"learning_rate is {rate}: it must be a finite number greater than 0"
            )
        if rate <= 0:
            raise InvalidArgumentError(
                f"learning_rate is {rate}: it must be greater than 0 (a negative rate "
                "climbs the error, 0 changes nothing)"
            )
        return rate

    def _run(self, handle: int, inputs: np.ndarray, n_in: int, n_out: int) -> np.ndarray:
        if inputs.ndim == 2:
            count = inputs.shape[0]
            outputs = np.empty((count, n_out))
            if not library().NN_ForwardBatch(
                handle, _pointer(inputs), count, n_in, _pointer(outputs), n_out
            ):
                self._call_failed("NN_ForwardBatch")
            return outputs
        outputs = np.empty(n_out)
        if not library().NN_Forward(handle, _pointer(inputs), n_in, _pointer(outputs), n_out):
            self._call_failed("NN_Forward")
        return outputs

    def _train_rows(self, handle: int, inputs: np.ndarray, targets: np.ndarray, rate: float) -> float:
        """NN_TrainBatch on arrays already checked."""
        mean = ctypes.c_double()
        self._weights_version += 1
        if not library().NN_TrainBatch(
            handle, _pointer(inputs), inputs.shape[0], inputs.shape[1], _pointer(targets),
            targets.shape[1], rate, ctypes.byref(mean),
        ):
            self._call_failed("NN_TrainBatch")
        return mean.value

    def _train_weighted_rows(
        self, handle: int, inputs: np.ndarray, targets: np.ndarray, rate: float, weights: np.ndarray
    ) -> float:
        """One NN_TrainOne step per row with learning rate rate * weight
        (none for weight 0); the weighted mean of the finite errors,
        0.0 when none is finite and NaN when their sum overflows, as
        NN_TrainBatch reports its mean."""
        train_one = library().NN_TrainOne
        error = ctypes.c_double()
        n_in, n_out = inputs.shape[1], targets.shape[1]
        self._weights_version += 1
        weighted: list[float] = []
        total = 0.0
        for x, t, weight in zip(inputs, targets, weights.tolist()):
            if weight == 0.0:
                continue
            if not train_one(handle, _pointer(x), n_in, _pointer(t), n_out, rate * weight, ctypes.byref(error)):
                self._call_failed("NN_TrainOne")
            if math.isfinite(error.value):
                weighted.append(weight * error.value)
                total += weight
        if not weighted:
            return 0.0
        try:
            mean = math.fsum(weighted) / total
        except OverflowError:
            return math.nan
        return mean if math.isfinite(mean) else math.nan

    @staticmethod
    def _sample_weights(sample_weight: object, rows: int) -> np.ndarray:
        weights = np.asarray(sample_weight, dtype=np.float64)
        if weights.ndim == 0:
            weights = np.full(rows, float(weights))
        if weights.shape != (rows,):
            raise LengthError(f"sample_weight must hold one weight per row ({rows}), got shape {weights.shape}")
        if not (np.all(np.isfinite(weights)) and np.all(weights >= 0)):
            raise InvalidArgumentError("sample_weight must be finite and >= 0")
        if not np.any(weights > 0):
            raise InvalidArgumentError("sample_weight must have a weight > 0")
        return np.ascontiguousarray(weights)

    def _divergence(
        self, mean: float, inputs: np.ndarray, targets: np.ndarray, check_weights: bool = False,
        bound: WeightBound | None = None,
    ) -> str | None:
        """Why the network no longer computes finite errors on (inputs,
        targets) after a batch that reported `mean`, or None while it does.
        A finite mean other than 0.0 needs no further look unless
        `check_weights`; 0.0 is also the library's answer when no error was
        finite, so it calls for a look at the weights and outputs. Weights
        read back anchor `bound`."""
        if not math.isfinite(mean):
            return "the batch's summed error overflowed (it is NaN)"
        if mean != 0.0 and not check_weights:
            return None
        sizes = self._weight_sizes()
        if bound is not None:
            bound.anchor(sizes, self._weights_version)
        layer = next(
            (index for index, (weight, bias) in enumerate(sizes)
             if not (math.isfinite(weight) and math.isfinite(bias))),
            None,
        )
        if layer is not None:
            return f"the weights of layer {layer} are no longer finite"
        if mean != 0.0:
            return None
        if targets.shape[1] > 0:
            outputs = self._run(self._live_handle(), inputs, inputs.shape[1], targets.shape[1])
            with np.errstate(over="ignore", invalid="ignore"):
                squares = (outputs - targets) ** 2
            if not np.all(np.isfinite(squares)):
                return "the network's outputs overflow: their errors are not finite"
        return None

    def _weight_sizes(self) -> list[tuple[float, float]]:
        """(max |W|, max |b|) of every layer, NaN or inf where one is not
        finite."""
        return [
            (largest_magnitude(weights), largest_magnitude(biases))
            for weights, biases in self._all_weights()
        ]

    def _write_weights(self, index: int, W: object, b: object, check: bool) -> None:
        handle = self._live_handle()
        inputs, outputs, _ = self._layers[index]
        weights = _doubles(W, "W")
        biases = _doubles(b, "b")
        if weights.shape != (outputs, inputs):
            raise LengthError(
                f"W (weights of layer {index}) must have shape ({outputs}, {inputs}) "
                f"(outputs x inputs), got {weights.shape}"
            )
        if biases.shape != (outputs,):
            raise LengthError(
                f"b (biases of layer {index}) must have shape ({outputs},), got {biases.shape}"
            )
        if check:
            _require_finite(weights, "W")
            _require_finite(biases, "b")
        if not library().NN_SetWeights(
            handle, index, _pointer(weights), weights.size, _pointer(biases), outputs
        ):
            self._call_failed("NN_SetWeights")
        self._weights_version += 1

    def _call_failed(self, call: str) -> None:
        """Raises for a call the library refused although the arguments were
        checked: either the handle died under us (freed through the C API)
        or the library ran out of memory. A network without layers cannot
        tell the two apart (both report widths 0)."""
        handle = self._handle
        lib = library()
        if self._layers:
            expected = (self._layers[0].inputs, self._layers[-1].outputs)
            actual = (lib.NN_InputSize(handle), lib.NN_OutputSize(handle))
            if expected != (0, 0) and actual != expected:
                raise UnknownHandleError(
                    f"{call} failed: handle {handle} is not live in the library "
                    f"(freed outside this Network?)"
                )
        suspect = "" if self._layers else " (or its handle was freed outside this Network)"
        raise OutOfMemoryError(f"{call} failed for handle {handle}: out of memory{suspect}")
