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
import os
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import model_file as _model_file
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
    "to_model_file",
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


def _model(layers: Sequence[Tuple[np.ndarray, np.ndarray, Activation, str]], metadata: Dict[str, str]) -> ImportedModel:
    """An ImportedModel of (W, b, activation, name) layers, widths chained."""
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
        shapes.append((inputs, outputs, activation))
        parameters.append((W, b))
    metadata = dict(metadata)
    metadata["source.names"] = ",".join(name for *_, name in layers)
    return ImportedModel(shapes, parameters, metadata)


def _exact(values: Any, what: str) -> np.ndarray:
    """float32 or float64 values as float64, exactly; any other type refused."""
    array = np.asarray(values)
    if array.dtype not in (np.float32, np.float64):
        raise ConversionError(f"{what}: {array.dtype} parameters are not float32 or float64")
    return np.array(array, dtype=np.float64, order="C")


# ---- PyTorch -----------------------------------------------------------------

_TORCH_ACTIVATIONS = {"ReLU": Activation.RELU, "Tanh": Activation.TANH, "Sigmoid": Activation.SIGMOID}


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
    layers: List[Tuple[np.ndarray, np.ndarray, Activation, str]] = []
    open_layer = False  # the last Linear has no activation yet
    for index, child in enumerate(children):
        kind = type(child).__name__
        where = f"module {index} ({kind})"
        if isinstance(child, nn.Linear):
            W = _exact(_torch_values(torch, child.weight, where), where)
            b = (np.zeros(W.shape[0]) if child.bias is None
                 else _exact(_torch_values(torch, child.bias, where), where))
            layers.append((W, b, Activation.LINEAR, f"{index}"))
            open_layer = True
        elif type(child) in (nn.ReLU, nn.Tanh, nn.Sigmoid, nn.Identity):
            if isinstance(child, nn.Identity):
                continue
            if not open_layer:
                raise ConversionError(f"{where}: an activation must follow an nn.Linear directly")
            W, b, _, name = layers[-1]
            layers[-1] = (W, b, _TORCH_ACTIVATIONS[kind], name)
            open_layer = False
        else:
            raise ConversionError(
                f"{where}: not supported; only nn.Linear with ReLU, Tanh, Sigmoid or Identity between them")
    return _model(layers, {"source": "torch", "source.type": type(module).__name__})


def _torch_values(torch: Any, tensor: Any, where: str) -> np.ndarray:
    if tensor.dtype not in (torch.float32, torch.float64):
        raise ConversionError(f"{where}: {tensor.dtype} parameters are not float32 or float64")
    return tensor.detach().cpu().numpy()


def import_torch_state_dict(state_dict: Mapping[str, Any], activations: Sequence[Any]) -> ImportedModel:
    """The Linear layers of a state dict (keys PREFIX.weight and optional
    PREFIX.bias, in order), one activation per layer from `activations`
    (names or codes as Network.add_dense takes them: "relu", "linear"...).
    A state dict holds no activations, so they must be given."""
    _require("torch")
    from .activation import activation_from

    prefixes: List[str] = []
    for key in state_dict:
        prefix, _, field = key.rpartition(".")
        if field not in ("weight", "bias"):
            raise ConversionError(f"{key}: not a Linear layer's weight or bias")
        if prefix not in prefixes:
            prefixes.append(prefix)
    if len(activations) != len(prefixes):
        raise ConversionError(f"the state dict has {len(prefixes)} layers but {len(activations)} activations are given")
    layers = []
    for prefix, activation in zip(prefixes, activations):
        where = f"layer {prefix!r}"
        if f"{prefix}.weight" not in state_dict:
            raise ConversionError(f"{where}: has a bias but no weight")
        W = _exact(state_dict[f"{prefix}.weight"].detach().cpu().numpy(), where)
        if W.ndim != 2:
            raise ConversionError(f"{where}: the weight has shape {W.shape}, not outputs x inputs")
        bias = state_dict.get(f"{prefix}.bias")
        b = np.zeros(W.shape[0]) if bias is None else _exact(bias.detach().cpu().numpy(), where)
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


def import_onnx(model: Union[str, "os.PathLike[str]", bytes, Any], *, logits: bool = False) -> ImportedModel:
    """An ONNX graph (a path, the file's bytes, or a loaded ModelProto)
    that is a chain of dense layers: Gemm (alpha = beta = 1, transB either
    way), or MatMul then Add of a 1-D bias, each followed by Relu, Tanh,
    Sigmoid, Identity or nothing; Sigmoid, Mul by 2, Sub 1 (2 sigmoid(x) -
    1) is BipolarSigmoid. A final Softmax is refused unless logits=True,
    which imports the logits before it. float32 and float64 initializers
    are converted exactly; anything else is refused naming the node."""
    onnx = _require("onnx")
    numpy_helper = importlib.import_module("onnx.numpy_helper")

    try:
        if isinstance(model, (bytes, bytearray)):
            proto = onnx.load_from_string(bytes(model))
        elif isinstance(model, (str, os.PathLike)):
            proto = onnx.load(os.fspath(model))
        else:
            proto = model
    except OSError:
        raise
    except Exception as error:  # protobuf's DecodeError, and whatever else a damaged file raises
        raise ConversionError(f"not an ONNX model: {error}") from error
    graph = proto.graph
    constants: Dict[str, np.ndarray] = {}
    for tensor in graph.initializer:
        constants[tensor.name] = numpy_helper.to_array(tensor)
    nodes = [node for node in graph.node]
    for node in nodes:
        if node.op_type == "Constant":
            value = [a for a in node.attribute if a.name == "value"]
            if not value:
                raise ConversionError(f"node {node.name!r} (Constant): only a tensor value is supported")
            constants[node.output[0]] = numpy_helper.to_array(value[0].t)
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
        return ConversionError(f"node {node.name or position!r} ({node.op_type}): {why}")

    def constant(node: Any, name: str) -> np.ndarray:
        if name not in constants:
            raise refuse(node, f"{name!r} must be an initializer or a constant")
        return constants[name]

    def weight(node: Any, name: str) -> np.ndarray:
        value = constant(node, name)
        if value.dtype not in (np.float32, np.float64):
            raise refuse(node, f"the weight {name!r} is {value.dtype}, not float32 or float64")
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


def _onnx_bias(node: Any, value: np.ndarray, width: int, refuse: Any) -> np.ndarray:
    if value.dtype not in (np.float32, np.float64):
        raise refuse(node, f"the bias is {value.dtype}, not float32 or float64")
    if value.shape not in ((width,), (1, width)):
        raise refuse(node, f"the bias has shape {value.shape}, not ({width},): it would broadcast differently")
    return value.reshape(width).astype(np.float64)


def _bipolar(
    nodes: Sequence[Any], position: int, current: str, constants: Mapping[str, np.ndarray], activation: Activation
) -> Tuple[Activation, int, str]:
    """Sigmoid, Mul by 2 and Sub 1 (in either operand order of the Mul)
    as BipolarSigmoid; a Sigmoid alone otherwise."""
    if position + 2 >= len(nodes):
        return activation, position, current
    mul, sub = nodes[position + 1], nodes[position + 2]
    if mul.op_type != "Mul" or sub.op_type != "Sub" or current not in mul.input:
        return activation, position, current
    factor = mul.input[1] if mul.input[0] == current else mul.input[0]
    if (factor not in constants or constants[factor].size != 1 or float(constants[factor].reshape(())) != 2.0
            or list(sub.input[:1]) != [mul.output[0]] or sub.input[1] not in constants
            or constants[sub.input[1]].size != 1 or float(constants[sub.input[1]].reshape(())) != 1.0):
        return activation, position, current
    return Activation.BIPOLAR_SIGMOID, position + 2, sub.output[0]


# ---- writing -----------------------------------------------------------------

def to_model_file(
    model: Union[ImportedModel, "Network"], path: Union[str, "os.PathLike[str]"],
    metadata: Optional[Mapping[str, str]] = None,
) -> None:
    """Writes an ImportedModel (its metadata, then `metadata` over it) or
    a Network (with `metadata` only) as a model file: version 2 when there
    is metadata, so every host reads where it came from."""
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
    data = _model_file.encode(layers, parameters, *transforms, metadata=merged or None)
    # All of it or nothing, as Network.save writes.
    persistence.save_bytes(path, data)


def read_any(path: str, activations: Optional[Sequence[Any]] = None, *, logits: bool = False) -> ImportedModel:
    """The model in a file, chosen by its suffix: .onnx, .pt (a state dict,
    loaded with weights_only=True; needs `activations`), .tarvelo or .npz."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix == ".onnx":
        return import_onnx(path, logits=logits)
    if suffix in (".pt", ".pth"):
        if activations is None:
            raise InvalidArgumentError("a .pt state dict holds no activations: give them, e.g. relu,relu,linear")
        torch = _require("torch")
        state = torch.load(path, map_location="cpu", weights_only=True)
        if not isinstance(state, Mapping):
            raise ConversionError(f"{path}: holds a {type(state).__name__}, not a state dict")
        return import_torch_state_dict(state, activations)
    if suffix in (".tarvelo", ".npz"):
        from .network import Network

        with open(path, "rb") as file:
            data = file.read()
        if data.startswith(_model_file.MAGIC):
            decoded = _model_file.decode(data, os.path.basename(path))
            return ImportedModel([(i, o, Activation(a)) for i, o, a in decoded.layers],
                                 [(np.asarray(W), np.asarray(b)) for W, b in decoded.parameters],
                                 dict(decoded.metadata), decoded.input_transform, decoded.output_transform)
        with Network.load(path) as network:
            return ImportedModel([(layer.inputs, layer.outputs, Activation(layer.activation))
                                  for layer in network.layers], network._all_weights(), {})
    raise InvalidArgumentError(f"{path}: not a model this command reads (.onnx, .pt, .tarvelo, .npz)")
