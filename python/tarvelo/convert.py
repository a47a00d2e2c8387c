"""Networks made elsewhere, brought into Tarvelo: a PyTorch nn.Sequential
(or a state dict and its activations), a fitted scikit-learn MLPRegressor
or MLPClassifier, or an ONNX graph.

Each import_* function reads the source's parameters into an
ImportedModel: the layers, every weight and bias converted exactly to
double (float32 and float64 values both are doubles' subsets), and
metadata naming where it came from. Anything the engine cannot compute
exactly as the source does is refused with a ConversionError naming the
module or node, its type and why, before anything is built.

    model = tarvelo.convert.import_torch(torch_model)
    network = model.to_network()                # or Network.from_torch
    tarvelo.convert.to_model_file(model, "model.tarvelo")

PyTorch and ONNX stay optional: this module imports them only when asked
to read their models, and says which package is missing otherwise
(docs/bring-your-model.md).
"""

from __future__ import annotations

import importlib
import io
import math
import os
import pickle
import re
import stat
import zipfile
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import model_file as _model_file
from ._text import escape_control
from .activation import Activation
from .errors import InvalidArgumentError, TarveloError

if TYPE_CHECKING:  # pragma: no cover
    from .network import Network

__all__ = [
    "ConversionError",
    "ImportedModel",
    "MissingDependencyError",
    "import_onnx",
    "import_sklearn",
    "import_torch",
    "import_torch_state_dict",
    "import_torchscript",
    "read_any",
    "to_model_file",
    "to_onnx_file",
]

_PACKAGES = {
    "torch": "python3-torch (Debian) or torch (pip)",
    "onnx": "python3-onnx (Debian) or onnx (pip)",
}


class ConversionError(TarveloError, ValueError):
    """A model the engine cannot reproduce: the message names the layer
    (module index or ONNX node), its type and why it is refused."""


class MissingDependencyError(TarveloError, ImportError):
    """Reading a model needs a package that is not installed; the message
    names the Debian and pip packages that provide it."""


def _require(module: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise MissingDependencyError(
            f"reading this model needs the {module!r} package: install {_PACKAGES[module]}"
        ) from error


class ImportedModel(NamedTuple):
    """A network read from another framework: each layer's (inputs,
    outputs, activation), its (W, b) as float64 arrays (W outputs x
    inputs, as Network.get_weights gives it) and metadata for the model
    file (`source`, `source.type`, `source.names`, and `feature.j` when
    the source names its inputs)."""

    layers: List[Tuple[int, int, Activation]]
    parameters: List[Tuple[np.ndarray, np.ndarray]]
    metadata: Dict[str, str]
    input_transform: Optional[_model_file.Transform] = None
    output_transform: Optional[_model_file.Transform] = None

    def to_network(self, **options: Any) -> "Network":
        """A new Network with these layers and exactly these weights;
        options go to Network() (check_finite, seed). A network has no
        transforms: a model with any is refused."""
        from . import persistence
        from .network import Network

        if self.input_transform is not None or self.output_transform is not None:
            raise ConversionError("the model has input or output transforms, which a Network does not hold")
        return persistence.network_from_model(Network, self, **options)


def _quoted(text: str) -> str:
    """A name taken from the source, quoted, its control characters
    escaped: whoever wrote the file chose it."""
    return f"'{escape_control(text)}'"


def _model(layers: Sequence[Tuple[np.ndarray, np.ndarray, Activation, str]], metadata: Dict[str, str]) -> ImportedModel:
    """An ImportedModel of (W, b, activation, name) layers, widths chained.
    What no model file may hold is refused here, in the readers' words,
    so that an import never gives a model its own readers refuse: a layer
    of 0 inputs or outputs, a NaN or infinite weight or bias."""
    if not layers:
        raise ConversionError("the model has no dense layer to import")
    shapes: List[Tuple[int, int, Activation]] = []
    parameters: List[Tuple[np.ndarray, np.ndarray]] = []
    for index, (W, b, activation, name) in enumerate(layers):
        outputs, inputs = W.shape
        if b.shape != (outputs,):
            raise ConversionError(f"{name}: the bias has shape {b.shape}, the layer {outputs} outputs")
        if shapes and shapes[-1][1] != inputs:
            raise ConversionError(f"{name}: takes {inputs} inputs but the layer before gives {shapes[-1][1]}")
        for width, what in ((inputs, "inputs"), (outputs, "outputs")):
            if width == 0:
                raise ConversionError(
                    f"empty layer: layer {index} ({_quoted(name)} in the source) has 0 {what}, at least 1:"
                    " a model file holds no empty layer")
        _refuse_non_finite(index, name, W, b)
        shapes.append((inputs, outputs, activation))
        parameters.append((W, b))
    metadata = dict(metadata)
    metadata["source.names"] = ",".join(name for *_, name in layers)
    return ImportedModel(shapes, parameters, metadata)


def _refuse_non_finite(index: int, name: str, W: np.ndarray, b: np.ndarray) -> None:
    """Refuses the first NaN or infinite weight, then bias, of layer
    `index` as the model file readers name it."""
    found = _model_file.first_non_finite(index, W.reshape(-1), b, W.shape[1])
    if found is not None:
        raise ConversionError(
            f"non-finite weight: {found[0]} ({_quoted(name)} in the source): every reader of model files refuses it")


def _exact(values: Any, what: str) -> np.ndarray:
    """float32 or float64 values as float64, exactly; any other type refused."""
    array = np.asarray(values)
    if array.dtype not in (np.float32, np.float64):
        raise ConversionError(f"{what}: {array.dtype} parameters are not float32 or float64")
    return np.array(array, dtype=np.float64, order="C")


# ---- PyTorch -----------------------------------------------------------------

_TORCH_ACTIVATIONS = {"ReLU": Activation.RELU, "Tanh": Activation.TANH, "Sigmoid": Activation.SIGMOID}
_TORCH_KINDS = ("Linear", "ReLU", "Tanh", "Sigmoid", "Identity")


def import_torch(module: Any) -> ImportedModel:
    """An nn.Sequential of nn.Linear layers, each followed by nn.ReLU,
    nn.Tanh, nn.Sigmoid, nn.Identity or nothing (a single nn.Linear too).
    Parameters of float32 or float64 are converted exactly; a Linear
    without a bias gets zero biases. Anything else is refused, naming the
    module's index and type."""
    torch = _require("torch")
    nn = torch.nn
    children = [module] if isinstance(module, nn.Linear) else None
    if children is None:
        if not isinstance(module, nn.Sequential):
            raise ConversionError(f"a {type(module).__name__} is not an nn.Sequential of nn.Linear layers")
        children = list(module)
    exact = {getattr(nn, kind): kind for kind in _TORCH_KINDS}
    entries = [(type(child).__name__, "Linear" if isinstance(child, nn.Linear) else exact.get(type(child)), child)
               for child in children]
    return _torch_chain(torch, entries, {"source": "torch", "source.type": type(module).__name__})


def import_torchscript(module: Any) -> ImportedModel:
    """A TorchScript module (torch.jit.script or torch.jit.trace of what
    import_torch takes, as torch.jit.load gives it back): its modules are
    told apart by their TorchScript type, which names the torch class they
    were compiled from, so that a module of another class is refused even
    when it bears the same name."""
    torch = _require("torch")
    kind = _script_kind(module)
    if kind == "Linear":
        children = [module]
    elif kind == "Sequential":
        children = list(module.children())
    else:
        raise ConversionError(
            f"a TorchScript {_quoted(str(getattr(module, 'original_name', '?')))} is not an nn.Sequential of"
            " nn.Linear layers")
    entries = [(str(getattr(child, "original_name", "?")), _script_kind(child), child) for child in children]
    kinds = {kind: kind for kind in _TORCH_KINDS}
    entries = [(name, kinds.get(kind or ""), child) for name, kind, child in entries]
    return _torch_chain(torch, entries, {"source": "torch", "source.type": "TorchScript"})


_SCRIPT_TYPES = {
    "torch.nn.modules.container.Sequential": "Sequential",
    "torch.nn.modules.linear.Linear": "Linear",
    "torch.nn.modules.linear.Identity": "Identity",
    "torch.nn.modules.activation.ReLU": "ReLU",
    "torch.nn.modules.activation.Tanh": "Tanh",
    "torch.nn.modules.activation.Sigmoid": "Sigmoid",
}


def _script_kind(module: Any) -> Optional[str]:
    """The torch class a TorchScript module was compiled from, as
    _SCRIPT_TYPES names it; None for any other (a class of the user's)."""
    try:
        qualified = str(module._c._type().qualified_name())
    except Exception:  # not a TorchScript module, or a torch that names types otherwise
        return None
    # TorchScript adds ___torch_mangle_N to a class compiled more than once.
    qualified = re.sub(r"\.___torch_mangle_\d+", "", qualified).removeprefix("__torch__.")
    return _SCRIPT_TYPES.get(qualified)


def _torch_chain(
    torch: Any, entries: Sequence[Tuple[str, Optional[str], Any]], metadata: Dict[str, str],
) -> ImportedModel:
    """The layers of a sequence of (type name, kind, module) entries, kind
    one of _TORCH_KINDS or None for a module that is not supported."""
    layers: List[Tuple[np.ndarray, np.ndarray, Activation, str]] = []
    open_layer = False  # the last Linear has no activation yet
    for index, (type_name, kind, child) in enumerate(entries):
        where = f"module {index} ({escape_control(type_name)})"
        if kind == "Linear":
            W = _exact(_torch_values(torch, getattr(child, "weight", None), where), where)
            if W.ndim != 2:
                raise ConversionError(f"{where}: the weight has shape {W.shape}, not outputs x inputs")
            bias = getattr(child, "bias", None)
            b = np.zeros(W.shape[0]) if bias is None else _exact(_torch_values(torch, bias, where), where)
            layers.append((W, b, Activation.LINEAR, f"{index}"))
            open_layer = True
        elif kind in ("ReLU", "Tanh", "Sigmoid", "Identity"):
            if kind == "Identity":
                continue
            if not open_layer:
                raise ConversionError(f"{where}: an activation must follow an nn.Linear directly")
            W, b, _, name = layers[-1]
            layers[-1] = (W, b, _TORCH_ACTIVATIONS[str(kind)], name)
            open_layer = False
        else:
            raise ConversionError(
                f"{where}: not supported; only nn.Linear with ReLU, Tanh, Sigmoid or Identity between them")
    return _model(layers, metadata)


def _torch_values(torch: Any, tensor: Any, where: str) -> np.ndarray:
    if not isinstance(tensor, torch.Tensor):
        raise ConversionError(f"{where}: holds a {type(tensor).__name__}, not a tensor")
    if tensor.dtype not in (torch.float32, torch.float64):
        raise ConversionError(f"{where}: {tensor.dtype} parameters are not float32 or float64")
    return tensor.detach().cpu().numpy()


def import_torch_state_dict(state_dict: Mapping[str, Any], activations: Sequence[Any]) -> ImportedModel:
    """The Linear layers of a state dict (keys PREFIX.weight and optional
    PREFIX.bias, in order), one activation per layer from `activations`
    (names or codes as Network.add_dense takes them: "relu", "linear"...).
    A state dict holds no activations, so they must be given."""
    torch = _require("torch")
    from .activation import activation_from

    prefixes: List[str] = []
    for key in state_dict:
        prefix, _, field = str(key).rpartition(".")
        if field not in ("weight", "bias"):
            raise ConversionError(f"{_quoted(str(key))}: not a Linear layer's weight or bias")
        if prefix not in prefixes:
            prefixes.append(prefix)
    if len(activations) != len(prefixes):
        raise ConversionError(f"the state dict has {len(prefixes)} layers but {len(activations)} activations are given")
    layers = []
    for prefix, activation in zip(prefixes, activations):
        where = f"layer {_quoted(prefix)}"
        if f"{prefix}.weight" not in state_dict:
            raise ConversionError(f"{where}: has a bias but no weight")
        W = _exact(_torch_values(torch, state_dict[f"{prefix}.weight"], where), where)
        if W.ndim != 2:
            raise ConversionError(f"{where}: the weight has shape {W.shape}, not outputs x inputs")
        bias = state_dict.get(f"{prefix}.bias")
        b = np.zeros(W.shape[0]) if bias is None else _exact(_torch_values(torch, bias, where), where)
        layers.append((W, b, activation_from(activation), prefix))
    return _model(layers, {"source": "torch", "source.type": "state_dict"})


# ---- scikit-learn ------------------------------------------------------------

_SKLEARN_ACTIVATIONS = {
    "identity": Activation.LINEAR,
    "logistic": Activation.SIGMOID,
    "tanh": Activation.TANH,
    "relu": Activation.RELU,
}


def import_sklearn(estimator: Any, *, logits: bool = False) -> ImportedModel:
    """A fitted MLPRegressor or MLPClassifier. A softmax output (a
    classifier of three or more classes) is refused, the engine having no
    softmax; logits=True imports the logits before it instead, whose
    argmax is the same class. A binary or multi-label classifier's
    logistic output maps to Sigmoid."""
    kind = type(estimator).__name__
    if not hasattr(estimator, "coefs_") or not hasattr(estimator, "out_activation_"):
        raise ConversionError(f"a {kind} is not a fitted MLPRegressor or MLPClassifier")
    hidden = estimator.activation
    if hidden not in _SKLEARN_ACTIVATIONS:
        raise ConversionError(f"{kind}: the activation {hidden!r} has no counterpart in the engine")
    output = estimator.out_activation_
    if output == "softmax":
        if not logits:
            raise ConversionError(
                f"{kind}: the softmax output cannot be reproduced by the engine (it has no softmax);"
                " pass logits=True to import the logits, whose argmax is the same class")
        output_activation = Activation.LINEAR
    elif output in _SKLEARN_ACTIVATIONS:
        output_activation = _SKLEARN_ACTIVATIONS[output]
    else:
        raise ConversionError(f"{kind}: the output activation {output!r} has no counterpart in the engine")
    count = len(estimator.coefs_)
    layers = []
    for index, (coef, intercept) in enumerate(zip(estimator.coefs_, estimator.intercepts_)):
        where = f"layer {index}"
        W = _exact(coef, where).T.copy()
        activation = output_activation if index == count - 1 else _SKLEARN_ACTIVATIONS[hidden]
        layers.append((W, _exact(intercept, where), activation, where.replace(" ", "_")))
    metadata = {"source": "sklearn", "source.type": kind}
    if logits and output == "softmax":
        metadata["source.output"] = "logits"
    for j, name in enumerate(getattr(estimator, "feature_names_in_", ())):
        metadata[f"feature.{j}"] = str(name)
    return _model(layers, metadata)


# ---- ONNX --------------------------------------------------------------------

_ONNX_ACTIVATIONS = {"Relu": Activation.RELU, "Tanh": Activation.TANH, "Sigmoid": Activation.SIGMOID}


def import_onnx(
    model: Union[str, "os.PathLike[str]", bytes, Any], *, logits: bool = False, allow_external_data: bool = False,
) -> ImportedModel:
    """An ONNX graph (a path, the file's bytes, or a loaded ModelProto)
    that is a chain of dense layers: Gemm (alpha = beta = 1, transB either
    way), or MatMul then Add of a 1-D bias, each followed by Relu, Tanh,
    Sigmoid, Identity or nothing; Sigmoid, Mul by 2, Sub 1 (2 sigmoid(x) -
    1) is BipolarSigmoid. A final Softmax is refused unless logits=True,
    which imports the logits before it. float32 and float64 initializers
    are converted exactly; anything else is refused naming the node.

    A tensor whose data lives in another file is refused unless
    allow_external_data=True, and then read only from a regular file in
    the model's own folder (the path given, its links resolved): a link
    that leads out of it, a pipe or a device is refused, and the size is
    checked against the tensor's dims before a byte is read. Each tensor's
    dims are checked against the data it holds, and every weight must be
    finite, before anything is built."""
    onnx = _require("onnx")

    folder: Optional[str] = None
    if isinstance(model, (bytes, bytearray, memoryview)):
        data: Optional[bytes] = bytes(model)
    elif isinstance(model, (str, os.PathLike)):
        path = os.fspath(model)
        data = _read_regular(path)
        folder = os.path.realpath(os.path.dirname(os.path.abspath(path)))
    else:
        data = None
        proto = model
    if data is not None:
        try:
            proto = onnx.load_from_string(data)
        except Exception as error:  # protobuf's DecodeError, and whatever else a damaged file raises
            raise ConversionError(f"not an ONNX model: {error}") from error
    if not isinstance(proto, onnx.ModelProto):
        raise ConversionError(f"a {type(proto).__name__} is not an ONNX model (a path, its bytes or a ModelProto)")

    def tensor_values(tensor: Any, where: str) -> Union[np.ndarray, "_OtherType"]:
        return _onnx_tensor(onnx, tensor, where, folder, allow_external_data)

    graph = proto.graph
    constants: Dict[str, Union[np.ndarray, _OtherType]] = {}
    for tensor in graph.initializer:
        constants[tensor.name] = tensor_values(tensor, f"initializer {_quoted(tensor.name)}")
    nodes = [node for node in graph.node]
    for node in nodes:
        if node.op_type == "Constant":
            where = f"node {_quoted(node.name or (node.output[0] if node.output else '?'))} (Constant)"
            value = [a for a in node.attribute if a.name == "value"]
            if not value or len(node.output) != 1:
                raise ConversionError(f"{where}: only a tensor value is supported")
            constants[node.output[0]] = tensor_values(value[0].t, where)
    nodes = [node for node in nodes if node.op_type != "Constant"]
    inputs = [value.name for value in graph.input if value.name not in constants]
    if len(inputs) != 1 or len(graph.output) != 1:
        raise ConversionError(f"the graph has {len(inputs)} inputs and {len(graph.output)} outputs, not one each")
    current = inputs[0]
    layers: List[Tuple[np.ndarray, np.ndarray, Activation, str]] = []
    open_layer = False
    dropped_softmax = False
    position = 0

    def refuse(node: Any, why: str) -> ConversionError:
        name = _quoted(node.name) if node.name else repr(position)
        return ConversionError(f"node {name} ({escape_control(node.op_type)}): {why}")

    def constant(node: Any, name: str) -> Union[np.ndarray, _OtherType]:
        if name not in constants:
            raise refuse(node, f"{_quoted(name)} must be an initializer or a constant")
        return constants[name]

    def weight(node: Any, name: str) -> np.ndarray:
        value = constant(node, name)
        if isinstance(value, _OtherType):
            raise refuse(node, f"the weight {_quoted(name)} is {value.name}, not float32 or float64")
        if value.ndim != 2:
            raise refuse(node, f"the weight has shape {value.shape}, not 2-D")
        return value.astype(np.float64)

    def other_input(node: Any) -> str:
        if len(node.input) != 2 or current not in node.input:
            raise refuse(node, "does not take the previous layer's output")
        return node.input[1] if node.input[0] == current else node.input[0]

    def attributes(node: Any) -> Dict[str, Any]:
        return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}

    while position < len(nodes):
        node = nodes[position]
        op = node.op_type
        if op not in ("Gemm", "MatMul", "Identity") and (not node.input or node.input[0] != current):
            if not (op in ("Add", "Mul") and current in node.input):
                raise refuse(node, "does not take the previous layer's output")
        if op == "Gemm":
            attrs = attributes(node)
            if attrs.get("transA", 0):
                raise refuse(node, "transA = 1 is not supported (the input must be rows of features)")
            if attrs.get("alpha", 1.0) != 1.0 or attrs.get("beta", 1.0) != 1.0:
                raise refuse(node, "alpha and beta must be 1")
            if node.input[0] != current:
                raise refuse(node, "does not take the previous layer's output")
            B = weight(node, node.input[1])
            W = B.copy() if attrs.get("transB", 0) else B.T.copy()
            b = np.zeros(W.shape[0])
            if len(node.input) > 2 and node.input[2]:
                b = _onnx_bias(node, constant(node, node.input[2]), W.shape[0], refuse)
            layers.append((W, b, Activation.LINEAR, node.name or op))
            open_layer = True
            current = node.output[0]
        elif op == "MatMul":
            if node.input[0] != current:
                raise refuse(node, "does not take the previous layer's output on the left")
            W = weight(node, node.input[1]).T.copy()
            b = np.zeros(W.shape[0])
            current = node.output[0]
            following = nodes[position + 1] if position + 1 < len(nodes) else None
            if following is not None and following.op_type == "Add":
                position += 1
                node = following
                b = _onnx_bias(node, constant(node, other_input(node)), W.shape[0], refuse)
                current = node.output[0]
            layers.append((W, b, Activation.LINEAR, node.name or op))
            open_layer = True
        elif op == "Identity":
            if node.input[0] != current:
                raise refuse(node, "does not take the previous layer's output")
            current = node.output[0]
        elif op in _ONNX_ACTIVATIONS:
            if not open_layer:
                raise refuse(node, "an activation must follow a Gemm or MatMul layer directly")
            activation = _ONNX_ACTIVATIONS[op]
            current = node.output[0]
            if op == "Sigmoid":
                activation, position, current = _bipolar(nodes, position, current, constants, activation)
            W, b, _, name = layers[-1]
            layers[-1] = (W, b, activation, name)
            open_layer = False
        elif op == "Softmax" and position == len(nodes) - 1:
            if not logits:
                raise refuse(node, "the engine has no softmax; pass logits=True to import the logits before it,"
                                   " whose argmax is the same")
            current = node.output[0]
            dropped_softmax = True
        else:
            raise refuse(node, "not supported; only Gemm, or MatMul and Add, with Relu, Tanh, Sigmoid or Identity"
                               " between them")
        position += 1
    if current != graph.output[0].name:
        raise ConversionError(f"the graph's output {graph.output[0].name!r} is not the last layer's")
    metadata = {"source": "onnx", "source.type": proto.producer_name or "onnx"}
    if dropped_softmax:
        metadata["source.output"] = "logits"
    return _model(layers, metadata)


def _onnx_bias(node: Any, value: Union[np.ndarray, "_OtherType"], width: int, refuse: Any) -> np.ndarray:
    if isinstance(value, _OtherType):
        raise refuse(node, f"the bias is {value.name}, not float32 or float64")
    if value.shape not in ((width,), (1, width)):
        raise refuse(node, f"the bias has shape {value.shape}, not ({width},): it would broadcast differently")
    return value.reshape(width).astype(np.float64)


def _bipolar(
    nodes: Sequence[Any], position: int, current: str, constants: Mapping[str, Union[np.ndarray, "_OtherType"]],
    activation: Activation,
) -> Tuple[Activation, int, str]:
    """Sigmoid, Mul by 2 and Sub 1 (in either operand order of the Mul)
    as BipolarSigmoid; a Sigmoid alone otherwise."""
    if position + 2 >= len(nodes):
        return activation, position, current
    mul, sub = nodes[position + 1], nodes[position + 2]
    if mul.op_type != "Mul" or sub.op_type != "Sub" or current not in mul.input or len(sub.input) != 2:
        return activation, position, current

    def scalar(name: str) -> Optional[float]:
        value = constants.get(name)
        return float(value.reshape(())) if isinstance(value, np.ndarray) and value.size == 1 else None

    factor = mul.input[1] if mul.input[0] == current else mul.input[0]
    if scalar(factor) != 2.0 or list(sub.input[:1]) != [mul.output[0]] or scalar(sub.input[1]) != 1.0:
        return activation, position, current
    return Activation.BIPOLAR_SIGMOID, position + 2, sub.output[0]


class _OtherType(NamedTuple):
    """A tensor of a type the import never reads (float16, integers...),
    kept as its type's name for the message that refuses it: its data is
    never decoded."""

    name: str


_ONNX_FLOAT, _ONNX_DOUBLE = 1, 11  # TensorProto.FLOAT and DOUBLE
_ONNX_DTYPES: Dict[int, np.dtype] = {_ONNX_FLOAT: np.dtype("<f4"), _ONNX_DOUBLE: np.dtype("<f8")}
_ELEMENT_NAMES = {_ONNX_FLOAT: "float32", _ONNX_DOUBLE: "float64"}


def _onnx_tensor(
    onnx: Any, tensor: Any, where: str, folder: Optional[str], allow_external: bool,
) -> Union[np.ndarray, _OtherType]:
    """The values of a float32 or float64 TensorProto, as float32 or
    float64; its type's name for any other. Nothing is allocated from the
    dims until they match the data present: a tensor declaring more
    values than it holds is refused, however large its dims."""
    dims = [int(dim) for dim in tensor.dims]
    for axis, dim in enumerate(dims):
        if dim < 0:
            raise ConversionError(f"{where}: dim {axis} is {dim}, and a tensor's dims are 0 or more")
    count = math.prod(dims)
    external = tensor.data_location == onnx.TensorProto.EXTERNAL
    if external and not allow_external:
        location = next((entry.value for entry in tensor.external_data if entry.key == "location"), "")
        raise ConversionError(
            f"{where}: its data is in another file, {_quoted(location)}; external data is read only when allowed"
            " (allow_external_data=True, or tarvelo convert --allow-external-data)")
    dtype = _ONNX_DTYPES.get(tensor.data_type)
    if dtype is None:
        try:
            name = str(onnx.TensorProto.DataType.Name(tensor.data_type)).lower()
        except ValueError:
            name = f"of data type {int(tensor.data_type)}"
        return _OtherType(name)
    if tensor.HasField("segment"):
        raise ConversionError(f"{where}: a tensor in segments is not supported")
    element = _ELEMENT_NAMES[tensor.data_type]
    shown = "[" + ", ".join(map(str, dims)) + "]"
    if external:
        raw = _external_data(tensor, where, folder, count, dtype.itemsize, element, shown)
    elif tensor.HasField("raw_data"):
        raw = tensor.raw_data
        if len(raw) % dtype.itemsize:
            raise ConversionError(
                f"{where}: its data has {len(raw)} bytes, not a whole number of {dtype.itemsize}-byte {element}")
    else:
        field = tensor.float_data if tensor.data_type == _ONNX_FLOAT else tensor.double_data
        if len(field) != count:
            raise ConversionError(f"{where}: its dims {shown} make {count} values, but its data holds {len(field)}")
        return np.array(field, dtype=np.float32 if tensor.data_type == _ONNX_FLOAT else np.float64).reshape(dims)
    if len(raw) // dtype.itemsize != count:
        raise ConversionError(
            f"{where}: its dims {shown} make {count} values, but its data holds {len(raw) // dtype.itemsize}")
    return np.frombuffer(raw, dtype).reshape(dims)


def _external_data(
    tensor: Any, where: str, folder: Optional[str], count: int, itemsize: int, element: str, shown: str,
) -> bytes:
    """The bytes of a tensor stored in another file, read only from a
    regular file inside `folder` (links resolved first), once its size is
    known to match the tensor: a pipe is never opened, a device never
    read."""
    fields = {entry.key: entry.value for entry in tensor.external_data}
    location = fields.get("location", "")
    named = f"{where}: its data file {_quoted(location)}"
    if not location or "\0" in location:
        raise ConversionError(f"{named} is not a file name")
    if folder is None:
        raise ConversionError(
            f"{named} is beside the model, but the model was not read from a path: import it by its path")
    offset = _whole(fields.get("offset", "0"), f"{where}: its external data offset")
    length = None if "length" not in fields else _whole(fields["length"], f"{where}: its external data length")
    path = os.path.realpath(os.path.join(folder, location))
    if path == folder or os.path.commonpath([folder, path]) != folder:
        raise ConversionError(f"{named} leads out of the model's folder ({path}); only files in it are read")
    try:
        status = os.stat(path)
    except FileNotFoundError:
        raise ConversionError(f"{named} does not exist") from None
    if not stat.S_ISREG(status.st_mode):
        raise ConversionError(f"{named} is not a regular file (a directory, a device or a pipe)")
    if offset > status.st_size:
        raise ConversionError(f"{named} has {status.st_size} bytes, fewer than the offset {offset}")
    size = status.st_size - offset if length is None else length
    if size % itemsize:
        raise ConversionError(f"{where}: its external data has {size} bytes, not a whole number of {itemsize}-byte"
                              f" {element}")
    if size // itemsize != count:
        raise ConversionError(f"{where}: its dims {shown} make {count} values, but its external data holds"
                              f" {size // itemsize}")
    if offset + size > status.st_size:
        raise ConversionError(f"{named} has {status.st_size} bytes, fewer than the {size} from byte {offset}")
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    descriptor = os.open(path, flags)
    try:
        # The file checked above may have been replaced since.
        opened = os.fstat(descriptor)
        if not stat.S_ISREG(opened.st_mode) or opened.st_size < offset + size:
            raise ConversionError(f"{named} changed while it was read")
        os.lseek(descriptor, offset, os.SEEK_SET)
        chunks: List[bytes] = []
        left = size
        while left:
            chunk = os.read(descriptor, min(left, 1 << 24))
            if not chunk:
                raise ConversionError(f"{named} changed while it was read")
            chunks.append(chunk)
            left -= len(chunk)
    finally:
        os.close(descriptor)
    return b"".join(chunks)


def _whole(text: str, what: str) -> int:
    if not re.fullmatch(r"[0-9]{1,20}", text):
        raise ConversionError(f"{what} is {_quoted(text)}, not a whole number")
    return int(text)


def _read_regular(path: str) -> bytes:
    """The content of the regular file at `path`; a directory, a device or
    a pipe is refused before it is opened, as the model file readers do."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise ConversionError(f"{path}: not a regular file: a directory, a device or a pipe holds no model")
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    with open(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise ConversionError(f"{path}: not a regular file: a directory, a device or a pipe holds no model")
        return file.read()


# ---- writing -----------------------------------------------------------------

def to_model_file(
    model: Union[ImportedModel, "Network"], path: Union[str, "os.PathLike[str]"],
    metadata: Optional[Mapping[str, str]] = None,
) -> None:
    """Writes an ImportedModel (its metadata, then `metadata` over it) or
    a Network (with `metadata` only) as a model file: version 2 when there
    is metadata, so every host reads where it came from. The bytes are
    read back as every reader reads them before anything is written, so
    no file is written that a reader would refuse (a NaN weight, labels
    that do not fit the outputs)."""
    from . import persistence

    transforms: Tuple[Optional[_model_file.Transform], Optional[_model_file.Transform]] = (None, None)
    if isinstance(model, ImportedModel):
        layers = [(i, o, int(a)) for i, o, a in model.layers]
        parameters: Sequence[Tuple[np.ndarray, np.ndarray]] = model.parameters
        merged = dict(model.metadata)
        transforms = (model.input_transform, model.output_transform)
    else:
        layers = model._layer_shapes()
        parameters = model._all_weights()
        merged = {}
    merged.update(metadata or {})
    name = os.fspath(path)
    try:
        data = _model_file.encode(layers, parameters, *transforms, metadata=merged or None)
    except TarveloError as error:
        raise InvalidArgumentError(f"{name}: {error}; nothing was written") from None
    try:
        _model_file.decode(data, name)
    except _model_file.ModelFileError as error:
        where = "" if error.offset is None else f" at byte {error.offset}"
        raise ConversionError(
            f"{name}: not written, as every reader would refuse it: {error.problem}{where}: {error.detail}") from None
    # All of it or nothing, as Network.save writes.
    persistence.save_bytes(path, data)


def to_onnx_file(model: ImportedModel, path: Union[str, "os.PathLike[str]"]) -> None:
    """Writes an ImportedModel as an ONNX model, laid out as Network.to_onnx
    lays out a network (tarvelo.onnx_export), with the input transform
    first (Sub, then Div) and the output transform last (Mul, then Add),
    as every host applies them, and the metadata as the model's
    metadata_props. Written whole or not at all, as a model file is."""
    _require("onnx")
    from . import onnx_export, persistence
    from .network import Network

    inputs, outputs = model.input_transform, model.output_transform
    with persistence.network_from_model(Network, model) as network:
        proto = onnx_export.model_proto(
            network,
            None if inputs is None else inputs.shift, None if inputs is None else inputs.scale,
            None if outputs is None else outputs.scale, None if outputs is None else outputs.shift,
            doc="A Tarvelo model.",
        )
    for key, value in model.metadata.items():
        entry = proto.metadata_props.add()
        entry.key, entry.value = key, value
    persistence.save_bytes(path, proto.SerializeToString())


def read_any(
    path: str, activations: Optional[Sequence[Any]] = None, *, logits: bool = False, allow_external_data: bool = False,
) -> ImportedModel:
    """The model in a file, told by its content: a Tarvelo model file, an
    .npz archive of Network.save, a TorchScript module (torch.jit.save),
    a state dict saved with torch.save (loaded with weights_only=True, so
    that nothing in the file runs; it holds no activations, so they are
    given), and, in a file named .onnx, an ONNX model (import_onnx, with
    logits and allow_external_data). A whole model pickled with
    torch.save(model) is refused, saying how to save its state dict
    instead; anything else is refused too."""
    data = _read_regular(path)
    try:
        return _read_kind(data, path, _file_kind(data, path), activations, logits, allow_external_data)
    except ConversionError as error:
        if str(error).startswith(f"{path}: "):
            raise
        # Named by the file too: the import's messages name the layer.
        raise ConversionError(f"{path}: {error}") from None


def _read_kind(
    data: bytes, path: str, kind: str, activations: Optional[Sequence[Any]], logits: bool, allow_external_data: bool,
) -> ImportedModel:
    if activations is not None and kind != "state dict":
        raise InvalidArgumentError(f"{path}: {kind} holds its activations: they are given for a state dict only")
    if kind == "a Tarvelo model file":
        decoded = _model_file.decode(data, path)
        return ImportedModel([(i, o, Activation(a)) for i, o, a in decoded.layers],
                             [(np.asarray(W), np.asarray(b)) for W, b in decoded.parameters],
                             dict(decoded.metadata), decoded.input_transform, decoded.output_transform)
    if kind == "an .npz archive":
        from .network import Network

        with Network.load(path) as network:
            return ImportedModel([(layer.inputs, layer.outputs, Activation(layer.activation))
                                  for layer in network.layers], network._all_weights(), {})
    if kind == "an ONNX model":
        return import_onnx(path, logits=logits, allow_external_data=allow_external_data)
    torch = _require("torch")
    if kind == "a TorchScript module":
        try:
            module = torch.jit.load(io.BytesIO(data), map_location="cpu")
        except Exception as error:
            raise ConversionError(f"{path}: not a TorchScript module torch can read: {error}") from None
        return import_torchscript(module)
    try:
        state = torch.load(io.BytesIO(data), map_location="cpu", weights_only=True)
    except pickle.UnpicklingError:
        raise ConversionError(
            f"{path}: holds pickled Python objects, not only tensors (a whole model saved with"
            " torch.save(model)?); it is not loaded, as unpickling could run any code in it: save the"
            " model's state dict instead, torch.save(model.state_dict(), \"model.pt\"), and give its"
            " activations (relu,relu,linear)") from None
    except Exception as error:
        raise ConversionError(f"{path}: not a state dict torch can read: {error}") from None
    if not isinstance(state, Mapping):
        raise ConversionError(f"{path}: holds a {type(state).__name__}, not a state dict")
    if activations is None:
        raise InvalidArgumentError(f"{path}: a state dict holds no activations: give them, e.g. relu,relu,linear")
    return import_torch_state_dict(state, activations)


def _file_kind(data: bytes, path: str) -> str:
    """What read_any makes of a file: told by its bytes where they say,
    else by its suffix (so that a damaged file is refused in its own
    format's words), in words for the messages."""
    if data.startswith(_model_file.MAGIC):
        return "a Tarvelo model file"
    if data.startswith(b"PK\x03\x04"):
        try:
            names = zipfile.ZipFile(io.BytesIO(data)).namelist()
        except (zipfile.BadZipFile, ValueError, OSError):
            names = []
        if "layers.npy" in names and "format_version.npy" in names:
            return "an .npz archive"
        # torch.save and torch.jit.save write one folder, the pickle in its
        # data.pkl; TorchScript adds the compiled code under code/.
        if any(name.count("/") >= 2 and name.split("/")[1] == "code" for name in names):
            return "a TorchScript module"
        if any(name.count("/") == 1 and name.endswith("/data.pkl") for name in names):
            return "state dict"
    suffix = os.path.splitext(path)[1].lower()
    kinds = {".tarvelo": "a Tarvelo model file", ".npz": "an .npz archive", ".onnx": "an ONNX model",
             ".pt": "state dict", ".pth": "state dict"}
    if suffix in kinds:
        return kinds[suffix]
    raise ConversionError(
        f"{path}: not a model this command reads: a Tarvelo model file, an ONNX model (named .onnx), a"
        " TorchScript module or a state dict of torch.save (.pt), or an .npz archive of Network.save")
