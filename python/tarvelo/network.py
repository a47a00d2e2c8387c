"""A dense feed-forward network held by the Tarvelo library."""

import ctypes
import operator
from typing import NamedTuple

import numpy as np

from ._library import library
from .activation import Activation, activation_from
from .errors import (
    EmptyNetworkError,
    InvalidArgumentError,
    LayerIndexError,
    LengthError,
    TarveloError,
    UnknownHandleError,
    WidthMismatchError,
)

C_INT_MAX = 2**31 - 1
C_INT_MIN = -(2**31)

# Version of the .npz layout written by Network.save.
SAVE_FORMAT_VERSION = 1

_double_pointer = ctypes.POINTER(ctypes.c_double)


class Layer(NamedTuple):
    """The shape of one dense layer as added to a network."""

    inputs: int
    outputs: int
    activation: Activation


def _integer(value, what, error):
    """`value` as a Python int, refusing bools and non-integers with `error`."""
    if isinstance(value, bool):
        raise error(f"{what} must be an integer, not {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise error(f"{what} must be an integer, not {value!r}") from None


def _c_int(value, what):
    """`value` as a Python int that fits a C int; ctypes would silently
    truncate a larger one."""
    number = _integer(value, what, InvalidArgumentError)
    if not C_INT_MIN <= number <= C_INT_MAX:
        raise InvalidArgumentError(f"{what} = {number} does not fit the library's 32-bit int")
    return number


def _doubles(values, what):
    """`values` as a C-contiguous float64 array; an array that already is one
    is passed through without a copy."""
    try:
        return np.ascontiguousarray(values, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise InvalidArgumentError(f"{what} must be real numbers: {error}") from None


def _sample(values, what, width):
    array = _doubles(values, what)
    if array.ndim == 0:
        array = array.reshape(1)
    if array.ndim != 1:
        raise InvalidArgumentError(f"{what} must be one sample (1-D), got shape {array.shape}")
    if array.shape[0] != width:
        raise WidthMismatchError(what, width, array.shape[0])
    return array


def _batch(values, what, width, rows=None):
    array = _doubles(values, what)
    if array.ndim != 2:
        raise InvalidArgumentError(
            f"{what} must be a 2-D batch (rows x {width}), got shape {array.shape}"
        )
    if array.shape[0] == 0:
        raise InvalidArgumentError(f"{what} batch has no rows")
    if array.shape[0] > C_INT_MAX:
        raise InvalidArgumentError(f"{what} batch has {array.shape[0]} rows, more than 2147483647")
    if rows is not None and array.shape[0] != rows:
        raise LengthError(f"{what} has {array.shape[0]} rows, the inputs have {rows}")
    if array.shape[1] != width:
        raise WidthMismatchError(f"{what} row", width, array.shape[1])
    return array


def _pointer(array):
    return array.ctypes.data_as(_double_pointer)


class Network:
    """A network in the Tarvelo library, freed by close() (or on leaving a
    `with` block, or when garbage-collected).

        with Network() as net:
            net.add_dense(4, 8, "tanh")
            net.add_dense(8, 3, "sigmoid")
            net.train_batch(X, T, 0.1)
            y = net.forward(X)
    """

    def __init__(self):
        self._handle = None
        self._layers = []
        handle = library().NN_Create()
        if handle == 0:
            raise TarveloError("NN_Create returned 0: no handle left or out of memory")
        self._handle = handle

    # ---- lifecycle -------------------------------------------------------

    def close(self):
        """Frees the network in the library. Calling it again does nothing;
        any other operation afterwards raises UnknownHandleError."""
        handle, self._handle = self._handle, None
        if handle is not None:
            library().NN_Free(handle)

    @property
    def closed(self):
        return self._handle is None

    @property
    def handle(self):
        """The library's handle, for calling the C exports directly."""
        return self._live_handle()

    def __enter__(self):
        self._live_handle()
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self.close()
        return False

    def __del__(self):
        # At interpreter exit the library or its module may already be gone.
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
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

    def add_dense(self, inputs, outputs, activation):
        """Appends a fully connected layer. `activation` is a name ("sigmoid",
        "relu", "tanh", "linear", "bipolar_sigmoid") or its code 0..4. The
        first layer fixes the input width; each later one must take the
        previous layer's output width."""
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
                f"input of layer {index} (the output of layer {index - 1})",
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
        if not library().NN_AddDense(handle, inputs, outputs, int(kind)):
            self._call_failed("NN_AddDense")
        self._layers.append(Layer(inputs, outputs, kind))

    @property
    def layers(self):
        """The layers added so far, as (inputs, outputs, activation) tuples."""
        self._live_handle()
        return tuple(self._layers)

    @property
    def input_size(self):
        """The input width (0 without layers)."""
        return library().NN_InputSize(self._live_handle())

    @property
    def output_size(self):
        """The output width (0 without layers)."""
        return library().NN_OutputSize(self._live_handle())

    # ---- inference and training -----------------------------------------

    def forward(self, x):
        """Outputs for one sample (a sequence or 1-D array → 1-D array) or a
        batch (a 2-D array, one sample a row → 2-D array)."""
        handle = self._live_handle()
        n_in, n_out = self._widths()
        inputs = _doubles(x, "input")
        if inputs.ndim == 2:
            inputs = _batch(inputs, "input", n_in)
            count = inputs.shape[0]
            outputs = np.empty((count, n_out))
            if not library().NN_ForwardBatch(
                handle, _pointer(inputs), count, n_in, _pointer(outputs), n_out
            ):
                self._call_failed("NN_ForwardBatch")
            return outputs
        if inputs.ndim > 2:
            raise InvalidArgumentError(
                f"input must be one sample (1-D) or a batch (2-D), got shape {inputs.shape}"
            )
        inputs = _sample(inputs, "input", n_in)
        outputs = np.empty(n_out)
        if not library().NN_Forward(handle, _pointer(inputs), n_in, _pointer(outputs), n_out):
            self._call_failed("NN_Forward")
        return outputs

    def train_one(self, x, target, learning_rate):
        """One gradient step on one sample; returns its mean squared error
        measured before the step (NaN when it is not finite)."""
        handle = self._live_handle()
        n_in, n_out = self._widths()
        inputs = _sample(x, "input", n_in)
        targets = _sample(target, "target", n_out)
        error = ctypes.c_double()
        if not library().NN_TrainOne(
            handle, _pointer(inputs), n_in, _pointer(targets), n_out,
            float(learning_rate), ctypes.byref(error),
        ):
            self._call_failed("NN_TrainOne")
        return error.value

    def train_batch(self, X, T, learning_rate):
        """One gradient step per row, in order; returns the mean of the
        finite per-sample errors (0.0 when none is finite). For a network
        with one output, T may be 1-D."""
        handle = self._live_handle()
        n_in, n_out = self._widths()
        inputs = _batch(X, "input", n_in)
        count = inputs.shape[0]
        targets = _doubles(T, "target")
        if targets.ndim == 1 and n_out == 1:
            targets = targets.reshape(-1, 1)
        targets = _batch(targets, "target", n_out, rows=count)
        mean_error = ctypes.c_double()
        if not library().NN_TrainBatch(
            handle, _pointer(inputs), count, n_in, _pointer(targets), n_out,
            float(learning_rate), ctypes.byref(mean_error),
        ):
            self._call_failed("NN_TrainBatch")
        return mean_error.value

    # ---- weights ---------------------------------------------------------

    def get_weights(self, layer):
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

    def set_weights(self, layer, W, b):
        """Overwrites a layer's weights (outputs x inputs) and biases."""
        handle = self._live_handle()
        index = self._layer_index(layer)
        inputs, outputs, _ = self._layers[index]
        weights = _doubles(W, "weights")
        biases = _doubles(b, "biases")
        if weights.shape != (outputs, inputs):
            raise LengthError(
                f"weights of layer {index} must have shape ({outputs}, {inputs}) "
                f"(outputs x inputs), got {weights.shape}"
            )
        if biases.shape != (outputs,):
            raise LengthError(
                f"biases of layer {index} must have shape ({outputs},), got {biases.shape}"
            )
        if not library().NN_SetWeights(
            handle, index, _pointer(weights), weights.size, _pointer(biases), outputs
        ):
            self._call_failed("NN_SetWeights")

    # ---- files -----------------------------------------------------------

    def save(self, path):
        """Writes the layers (widths and activations) and every weight to an
        .npz file (numpy adds the suffix to a path without it)."""
        self._live_handle()
        arrays = {
            "format_version": np.array(SAVE_FORMAT_VERSION),
            "layers": np.array(
                [[layer.inputs, layer.outputs, int(layer.activation)] for layer in self._layers],
                dtype=np.int64,
            ).reshape(-1, 3),
        }
        for index in range(len(self._layers)):
            arrays[f"weights_{index}"], arrays[f"biases_{index}"] = self.get_weights(index)
        np.savez(path, **arrays)

    @classmethod
    def load(cls, path):
        """A new network rebuilt from a file written by save(). Adding the
        layers draws their initial weights from the calling thread's
        generator, as any add_dense does, before the saved ones replace them."""
        with np.load(path, allow_pickle=False) as data:
            try:
                version = int(data["format_version"])
                shapes = data["layers"]
                if version != SAVE_FORMAT_VERSION:
                    raise TarveloError(
                        f"{path}: saved network format {version} is not supported "
                        f"(this version reads {SAVE_FORMAT_VERSION})"
                    )
                if shapes.ndim != 2 or shapes.shape[1] != 3:
                    raise TarveloError(f"{path}: layer table has shape {shapes.shape}")
                saved = [
                    (int(i), int(o), int(a), data[f"weights_{n}"], data[f"biases_{n}"])
                    for n, (i, o, a) in enumerate(shapes)
                ]
            except KeyError as error:
                raise TarveloError(f"{path} is not a saved Tarvelo network: {error}") from None
        network = cls()
        try:
            for inputs, outputs, activation, weights, biases in saved:
                network.add_dense(inputs, outputs, activation)
                network.set_weights(len(network._layers) - 1, weights, biases)
        except BaseException:
            network.close()
            raise
        return network

    # ---- helpers ---------------------------------------------------------

    def _live_handle(self):
        if self._handle is None:
            raise UnknownHandleError("the network is closed")
        return self._handle

    def _widths(self):
        if not self._layers:
            raise EmptyNetworkError("the network has no layers; add one with add_dense")
        return self._layers[0].inputs, self._layers[-1].outputs

    def _layer_index(self, layer):
        index = _integer(layer, "layer index", LayerIndexError)
        count = len(self._layers)
        if not -count <= index < count:
            raise LayerIndexError(
                f"layer index {index} out of range: the network has {count} layer(s)"
            )
        return index % count

    def _call_failed(self, call):
        """Raises for a call the library refused although the arguments were
        checked: either the handle died under us (freed through the C API)
        or the library ran out of memory."""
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
        raise TarveloError(f"{call} failed for handle {handle} (out of memory?)")
