"""Writes a network, or a fitted estimator, as an ONNX model.

The model computes in doubles, as the library does: input `x` (N, inputs),
output `y` (N, outputs), both float64. Each layer is a Gemm with transB=1
(the initializer `layerK.W` holds the library's outputs x inputs weights,
`layerK.b` its biases) followed by its activation: Relu, Tanh, Sigmoid,
Identity for Linear, and BipolarSigmoid as Sigmoid, Mul by 2, Sub 1
(2 * sigmoid(z) - 1). An estimator's input scaling comes first as Sub and
Div, a regressor's target scaling last as Mul then Add, as its predict
computes `outputs * scale + mean`.

Needs the `onnx` package (Debian: python3-onnx); only exporting imports it.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .activation import Activation
from .errors import EmptyNetworkError

if TYPE_CHECKING:
    from .network import Network

OPSET = 17
"""The ONNX operator set the exported models import (ONNX Runtime 1.12 and
later run it)."""

IR_VERSION = 8
"""The ONNX file format version written: the one that goes with OPSET."""

PRODUCER = "tarvelo"


def _onnx() -> Any:
    try:
        import onnx
        import onnx.checker
        import onnx.helper
        import onnx.numpy_helper  # not imported by `import onnx` itself
    except ImportError as error:  # pragma: no cover - depends on the machine
        raise ImportError(
            "exporting to ONNX needs the onnx package (Debian: python3-onnx)"
        ) from error
    return onnx


class _Graph:
    """Nodes and initializers, with names made unique as they are added."""

    def __init__(self, onnx: Any) -> None:
        self.onnx = onnx
        self.nodes: list = []
        self.initializers: list = []

    def constant(self, name: str, values: np.ndarray) -> str:
        array = np.ascontiguousarray(values, dtype=np.float64)
        self.initializers.append(self.onnx.numpy_helper.from_array(array, name))
        return name

    def node(self, op: str, inputs: Sequence[str], output: str, **attributes: Any) -> str:
        self.nodes.append(
            self.onnx.helper.make_node(op, list(inputs), [output], name=output, **attributes)
        )
        return output


def _activation(graph: _Graph, activation: Activation, z: str, prefix: str) -> str:
    if activation is Activation.RELU:
        return graph.node("Relu", [z], f"{prefix}.relu")
    if activation is Activation.TANH:
        return graph.node("Tanh", [z], f"{prefix}.tanh")
    if activation is Activation.SIGMOID:
        return graph.node("Sigmoid", [z], f"{prefix}.sigmoid")
    if activation is Activation.BIPOLAR_SIGMOID:
        sigmoid = graph.node("Sigmoid", [z], f"{prefix}.sigmoid")
        two = graph.constant(f"{prefix}.two", np.array(2.0))
        one = graph.constant(f"{prefix}.one", np.array(1.0))
        doubled = graph.node("Mul", [sigmoid, two], f"{prefix}.doubled")
        return graph.node("Sub", [doubled, one], f"{prefix}.bipolar_sigmoid")
    return graph.node("Identity", [z], f"{prefix}.linear")


def model_proto(
    network: "Network",
    input_shift: np.ndarray | None = None,
    input_scale: np.ndarray | None = None,
    output_scale: np.ndarray | None = None,
    output_shift: np.ndarray | None = None,
    doc: str = "",
) -> Any:
    """The checked ModelProto of `network`: y = f((x - input_shift) /
    input_scale) * output_scale + output_shift, each transform left out when
    None."""
    onnx = _onnx()
    layers = network.layers
    if not layers:
        raise EmptyNetworkError("an empty network has nothing to export")
    graph = _Graph(onnx)
    value = "x"
    if input_shift is not None and input_scale is not None:
        shift = graph.constant("input.shift", input_shift)
        scale = graph.constant("input.scale", input_scale)
        value = graph.node("Sub", [value, shift], "input.centred")
        value = graph.node("Div", [value, scale], "input.scaled")
    for index, layer in enumerate(layers):
        prefix = f"layer{index}"
        weights, biases = network.get_weights(index)
        W = graph.constant(f"{prefix}.W", weights)
        b = graph.constant(f"{prefix}.b", biases)
        value = graph.node("Gemm", [value, W, b], f"{prefix}.z", transB=1)
        value = _activation(graph, layer.activation, value, prefix)
    if output_scale is not None and output_shift is not None:
        scale = graph.constant("output.scale", output_scale)
        shift = graph.constant("output.shift", output_shift)
        value = graph.node("Mul", [value, scale], "output.scaled")
        value = graph.node("Add", [value, shift], "output.shifted")
    graph.node("Identity", [value], "y")
    double = onnx.TensorProto.DOUBLE
    proto = onnx.helper.make_model(
        onnx.helper.make_graph(
            graph.nodes,
            "tarvelo",
            [onnx.helper.make_tensor_value_info("x", double, ["N", layers[0].inputs])],
            [onnx.helper.make_tensor_value_info("y", double, ["N", layers[-1].outputs])],
            graph.initializers,
            doc_string=doc,
        ),
        opset_imports=[onnx.helper.make_opsetid("", OPSET)],
        producer_name=PRODUCER,
    )
    proto.ir_version = IR_VERSION
    onnx.checker.check_model(proto, full_check=True)
    return proto


def save(proto: Any, path: str | os.PathLike) -> None:
    """Writes `proto` to `path` (the whole file, replaced)."""
    _onnx().save_model(proto, os.fspath(path))


def network_to_onnx(network: "Network", path: str | os.PathLike) -> None:
    """Writes `network` as an ONNX model (see this module's docstring)."""
    save(model_proto(network, doc="A Tarvelo network."), path)


def estimator_to_onnx(estimator: Any, path: str | os.PathLike) -> None:
    """Writes a fitted estimator as an ONNX model: its input scaling, the
    network and a regressor's target scaling (a classifier's model gives
    the network's outputs, one column per class)."""
    input_shift = getattr(estimator, "input_mean_", None)
    input_scale = getattr(estimator, "input_scale_", None)
    output_scale = getattr(estimator, "target_scale_", None)
    output_shift = getattr(estimator, "target_mean_", None)
    doc = (
        f"A fitted {type(estimator).__name__}"
        + (": the network's outputs, one column per class in the order of classes_"
           " (one column for two classes), before predict_proba's clipping."
           if output_scale is None else ": its predictions, one column per target.")
    )
    proto = model_proto(
        estimator.network_, input_shift, input_scale, output_scale, output_shift, doc=doc
    )
    save(proto, path)
