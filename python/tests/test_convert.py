"""Networks from PyTorch, scikit-learn and ONNX: each import agrees with its
source's float64 outputs within the bound of docs/bring-your-model.md, and
whatever the engine cannot reproduce is refused, naming where and why."""

from __future__ import annotations

import io
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tarvelo
from tarvelo import Activation, Network
from tarvelo import convert
from tarvelo import model_file
from tarvelo.cli import main as cli_main

from numpy_activations import NUMPY_ACTIVATIONS

torch = pytest.importorskip("torch")
onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

CORPUS = os.path.join(os.path.dirname(__file__), "..", "..", "contract", "model_files")
U = 2.0**-53
SMOOTH = {Activation.SIGMOID, Activation.TANH, Activation.BIPOLAR_SIGMOID}


def error_bound(model: convert.ImportedModel, X: np.ndarray) -> np.ndarray:
    """Per output, how far the engine may be from a framework computing the
    same network with plain double dot products (docs/bring-your-model.md):
    per layer of n inputs, |dz| <= 2 (n + 2) u (sum |w_i x_i| + |b|) +
    sum |w_i| e_i, then |da| <= |dz| + 8 u (|a| + 1) for the smooth
    activations (each side's few-ulp rounding, and 2 sigmoid - 1 cancelling
    near 0); every activation is 1-Lipschitz."""
    x = np.asarray(X, dtype=np.float64)
    e = np.zeros_like(x)
    for (inputs, _, activation), (W, b) in zip(model.layers, model.parameters):
        magnitude = np.abs(x) @ np.abs(W).T + np.abs(b)
        ez = 2 * (inputs + 2) * U * magnitude + e @ np.abs(W).T
        x = NUMPY_ACTIVATIONS[activation](x @ W.T + b)
        e = ez + (8 * U * (np.abs(x) + 1) if activation in SMOOTH else 0)
    return e


def assert_within_bound(model: convert.ImportedModel, X: np.ndarray, expected: np.ndarray) -> None:
    with model.to_network() as network:
        got = network.forward(X)
    expected = np.asarray(expected, dtype=np.float64).reshape(got.shape)
    bound = error_bound(model, X).reshape(got.shape)
    assert np.all(np.abs(got - expected) <= bound), (np.abs(got - expected) / bound).max()


INPUTS = np.random.default_rng(7).normal(scale=2.0, size=(32, 3))
DEPTHS = [1, 2, 3, 4]
WIDTHS = [3, 6, 5, 4, 2]


class Bipolar(torch.nn.Module):
    def forward(self, x):
        return 2 * torch.sigmoid(x) - 1


TORCH_ACTIVATIONS = {
    "relu": (torch.nn.ReLU, Activation.RELU),
    "tanh": (torch.nn.Tanh, Activation.TANH),
    "sigmoid": (torch.nn.Sigmoid, Activation.SIGMOID),
    "identity": (torch.nn.Identity, Activation.LINEAR),
    "none": (None, Activation.LINEAR),
}


def torch_chain(depth: int, activation, dtype=torch.float64, bias: bool = True) -> torch.nn.Sequential:
    torch.manual_seed(depth)
    modules: list = []
    for index in range(depth):
        modules.append(torch.nn.Linear(WIDTHS[index], WIDTHS[index + 1], bias=bias or index != 1))
        if activation is not None:
            modules.append(activation())
    return torch.nn.Sequential(*modules).to(dtype)


def torch_outputs(module, X: np.ndarray) -> np.ndarray:
    with torch.no_grad():
        return module.double()(torch.from_numpy(X)).numpy()


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("name", TORCH_ACTIVATIONS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_torch_agrees_within_the_bound(name, depth, dtype):
    module_type, activation = TORCH_ACTIVATIONS[name]
    source = torch_chain(depth, module_type, dtype, bias=False)
    model = convert.import_torch(source)
    assert [shape[2] for shape in model.layers] == [activation] * depth
    assert model.metadata["source"] == "torch"
    # float32 parameters convert exactly: the same numbers as a double copy.
    first = source[0].weight.detach().double().numpy()
    assert np.array_equal(model.parameters[0][0], first)
    if depth > 1:
        assert not model.parameters[1][1].any()  # no bias: zero biases
    assert_within_bound(model, INPUTS, torch_outputs(source, INPUTS))


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("name", [*TORCH_ACTIVATIONS, "bipolar"])
def test_onnx_from_torch_export_agrees_within_the_bound(name, depth):
    module_type = Bipolar if name == "bipolar" else TORCH_ACTIVATIONS[name][0]
    activation = Activation.BIPOLAR_SIGMOID if name == "bipolar" else TORCH_ACTIVATIONS[name][1]
    source = torch_chain(depth, module_type, bias=depth < 3)
    exported = io.BytesIO()
    torch.onnx.export(source, torch.zeros(1, 3, dtype=torch.float64), exported)
    model = convert.import_onnx(exported.getvalue())
    assert [shape[2] for shape in model.layers] == [activation] * depth
    assert model.metadata["source"] == "onnx"
    assert_within_bound(model, INPUTS, torch_outputs(source, INPUTS))
    with Network.from_onnx(exported.getvalue()) as network:
        assert np.array_equal(network.get_weights(depth - 1)[0], model.parameters[-1][0])


SKLEARN_ACTIVATIONS = {
    "identity": Activation.LINEAR,
    "logistic": Activation.SIGMOID,
    "tanh": Activation.TANH,
    "relu": Activation.RELU,
}


def fitted(estimator, X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a few iterations: not converged, on purpose
        return estimator.fit(X, y)


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("name", SKLEARN_ACTIVATIONS)
def test_sklearn_regressor_agrees_within_the_bound(name, depth):
    from sklearn.neural_network import MLPRegressor

    y = np.column_stack([np.sin(INPUTS[:, 0]), INPUTS[:, 1] * INPUTS[:, 2]])
    estimator = fitted(MLPRegressor(tuple(WIDTHS[1:depth]), activation=name, max_iter=20, random_state=depth),
                       INPUTS, y)
    model = convert.import_sklearn(estimator)
    assert [shape[2] for shape in model.layers] == [SKLEARN_ACTIVATIONS[name]] * (depth - 1) + [Activation.LINEAR]
    assert model.metadata["source.type"] == "MLPRegressor"
    assert_within_bound(model, INPUTS, estimator.predict(INPUTS))


def test_sklearn_classifiers_binary_sigmoid_and_softmax_refused_or_logits():
    from sklearn.neural_network import MLPClassifier

    binary = fitted(MLPClassifier((5,), activation="tanh", max_iter=30, random_state=0), INPUTS, INPUTS[:, 0] > 0)
    model = convert.import_sklearn(binary)
    assert model.layers[-1][2] is Activation.SIGMOID
    assert_within_bound(model, INPUTS, binary.predict_proba(INPUTS)[:, 1])

    labels = np.digitize(INPUTS[:, 0], [-1, 1])
    three = fitted(MLPClassifier((6, 4), max_iter=30, random_state=0), INPUTS, labels)
    with pytest.raises(convert.ConversionError, match="softmax.*cannot be reproduced.*logits=True"):
        Network.from_sklearn(three)
    with Network.from_sklearn(three, logits=True) as network:
        chosen = network.forward(INPUTS).argmax(axis=1)
    assert np.array_equal(three.classes_[chosen], three.predict(INPUTS))
    with pytest.raises(convert.ConversionError, match="not a fitted"):
        convert.import_sklearn(MLPClassifier())


# ---- refusals ----------------------------------------------------------------

@pytest.mark.parametrize("source, words", [
    (torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.Softmax(dim=1)), r"module 1 \(Softmax\): not supported"),
    (torch.nn.Sequential(torch.nn.Conv1d(1, 1, 2)), r"module 0 \(Conv1d\): not supported"),
    (torch.nn.Sequential(torch.nn.ReLU(), torch.nn.Linear(3, 2)), r"module 0 \(ReLU\): an activation must follow"),
    (torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.Tanh(), torch.nn.Tanh()), r"module 2 \(Tanh\)"),
    (torch.nn.Sequential(torch.nn.Linear(3, 2).half()), r"module 0 \(Linear\): torch.float16"),
    (torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.Linear(4, 1)), r"takes 4 inputs but the layer before gives 2"),
    (torch.nn.ReLU(), "not an nn.Sequential"),
])
def test_torch_refusals_name_the_module(source, words):
    with pytest.raises(convert.ConversionError, match=words):
        Network.from_torch(source)


def onnx_graph(nodes, initializers, output="y", dtype=np.float64) -> bytes:
    elem = {np.float64: TensorProto.DOUBLE, np.float16: TensorProto.FLOAT16}[dtype]
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", elem, [1, 3])],
        [helper.make_tensor_value_info(output, elem, None)],
        [numpy_helper.from_array(np.asarray(value, dtype=dtype), name) for name, value in initializers.items()])
    return helper.make_model(graph).SerializeToString()


W23 = np.arange(6.0).reshape(2, 3) / 8
GEMM = helper.make_node("Gemm", ["x", "W", "b"], ["z"], name="dense", transB=1)


@pytest.mark.parametrize("nodes, initializers, words", [
    ([helper.make_node("Gemm", ["x", "W", "b"], ["y"], name="g", transA=1, transB=1)],
     {"W": W23, "b": [0, 0]}, r"node 'g' \(Gemm\): transA"),
    ([helper.make_node("Gemm", ["x", "W", "b"], ["y"], name="g", alpha=2.0, transB=1)],
     {"W": W23, "b": [0, 0]}, r"node 'g' \(Gemm\): alpha and beta"),
    ([GEMM, helper.make_node("Softmax", ["z"], ["y"], name="soft")], {"W": W23, "b": [0, 0]},
     r"node 'soft' \(Softmax\): the engine has no softmax"),
    ([helper.make_node("Conv", ["x", "W"], ["y"], name="conv")], {"W": W23}, r"node 'conv' \(Conv\): not supported"),
    ([GEMM, helper.make_node("BatchNormalization", ["z", "s", "b2", "m", "v"], ["y"], name="bn")],
     {"W": W23, "b": [0, 0], "s": [1, 1], "b2": [0, 0], "m": [0, 0], "v": [1, 1]},
     r"node 'bn' \(BatchNormalization\): not supported"),
    ([helper.make_node("MatMul", ["x", "W"], ["z"], name="mm"), helper.make_node("Add", ["z", "b"], ["y"], name="add")],
     {"W": W23.T, "b": [[0.0], [1.0]]}, r"node 'add' \(Add\): the bias has shape \(2, 1\)"),
    ([helper.make_node("MatMul", ["x", "W"], ["z"], name="mm"), helper.make_node("Add", ["z", "b"], ["y"], name="add")],
     {"W": W23.T, "b": [1.0]}, r"node 'add' \(Add\): the bias has shape \(1,\)"),
])
def test_onnx_refusals_name_the_node(nodes, initializers, words):
    with pytest.raises(convert.ConversionError, match=words):
        Network.from_onnx(onnx_graph(nodes, initializers))


def test_onnx_float16_initializers_refused_and_softmax_logits_opt_in():
    data = onnx_graph([helper.make_node("Gemm", ["x", "W", "b"], ["y"], name="g", transB=1)],
                      {"W": W23, "b": [0, 0]}, dtype=np.float16)
    with pytest.raises(convert.ConversionError, match=r"node 'g' \(Gemm\): the weight 'W' is float16"):
        Network.from_onnx(data)
    with pytest.raises(convert.ConversionError, match="not an ONNX model"):
        Network.from_onnx(b"\xff\xff not protobuf")
    logits = onnx_graph([GEMM, helper.make_node("Softmax", ["z"], ["y"], name="soft")], {"W": W23, "b": [0.5, -1]})
    assert convert.import_onnx(logits, logits=True).metadata["source.output"] == "logits"
    with Network.from_onnx(logits, logits=True) as network:
        assert np.array_equal(network.forward([[1.0, 2.0, 4.0]]), [[1.75, 2.875]])


@pytest.mark.parametrize("transB, W", [(1, W23), (0, W23.T)])
def test_onnx_gemm_either_transB_and_matmul_add_give_the_same_network(transB, W):
    gemm = onnx_graph([helper.make_node("Gemm", ["x", "W", "b"], ["y"], transB=transB)], {"W": W, "b": [0.5, -1]})
    matmul = onnx_graph([helper.make_node("MatMul", ["x", "W"], ["z"]), helper.make_node("Add", ["b", "z"], ["y"])],
                        {"W": W23.T, "b": [0.5, -1]})
    for data in (gemm, matmul):
        model = convert.import_onnx(data)
        assert np.array_equal(model.parameters[0][0], W23)
        assert np.array_equal(model.parameters[0][1], [0.5, -1])


# ---- optional dependencies -----------------------------------------------------

@pytest.mark.parametrize("module, call", [
    ("torch", lambda: Network.from_torch(None)),
    ("onnx", lambda: Network.from_onnx(b"")),
])
def test_missing_package_named(monkeypatch, module, call):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=f"python3-{module} \\(Debian\\) or {module} \\(pip\\)") as caught:
        call()
    assert isinstance(caught.value, convert.MissingDependencyError)


def test_import_tarvelo_needs_neither_torch_nor_onnx():
    script = ("import sys; sys.modules['torch'] = sys.modules['onnx'] = None\n"
              "import tarvelo, tarvelo.convert, tarvelo.cli\n"
              "assert not any(m in sys.modules and sys.modules[m] for m in ('torch', 'onnx'))\n")
    package_root = os.path.dirname(os.path.dirname(tarvelo.__file__))
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")])}
    subprocess.run([sys.executable, "-c", script], check=True, env=environment)


# ---- model files and the command ---------------------------------------------

def test_to_model_file_keeps_the_provenance(tmp_path):
    source = torch_chain(2, torch.nn.Tanh)
    model = convert.import_torch(source)
    convert.to_model_file(model, tmp_path / "m.tarvelo", metadata={"note": "imported"})
    decoded = model_file.decode((tmp_path / "m.tarvelo").read_bytes())
    assert dict(decoded.metadata) == {"source": "torch", "source.type": "Sequential", "source.names": "0,2",
                                      "note": "imported"}
    with Network.load(tmp_path / "m.tarvelo") as network:
        assert np.array_equal(network.forward(INPUTS), model.to_network().forward(INPUTS))


def test_convert_command_reads_state_dicts_and_onnx(tmp_path, capsys):
    source = torch_chain(3, torch.nn.ReLU)
    torch.save(source.state_dict(), tmp_path / "m.pt")
    assert cli_main(["convert", str(tmp_path / "m.pt"), str(tmp_path / "m.tarvelo"),
                     "--activations", "relu,relu,linear"]) == 0
    decoded = model_file.decode((tmp_path / "m.tarvelo").read_bytes())
    assert [layer[2] for layer in decoded.layers] == [1, 1, 3]
    assert decoded.metadata["source"] == "torch"
    assert np.array_equal(decoded.parameters[2][0], source[4].weight.detach().numpy())

    torch.onnx.export(source, torch.zeros(1, 3, dtype=torch.float64), str(tmp_path / "m.onnx"))
    assert cli_main(["convert", str(tmp_path / "m.onnx"), str(tmp_path / "m.npz")]) == 0
    with Network.load(tmp_path / "m.npz") as network:
        assert [layer.activation for layer in network.layers] == [Activation.RELU] * 3
        assert np.array_equal(network.get_weights(0)[0], decoded.parameters[0][0])

    whole = os.path.join(CORPUS, "v2_whole_model.tarvelo")
    assert cli_main(["convert", whole, str(tmp_path / "copy.tarvelo")]) == 0
    with open(whole, "rb") as file:
        assert (tmp_path / "copy.tarvelo").read_bytes() == file.read()  # transforms and metadata kept
    assert cli_main(["convert", whole, str(tmp_path / "x.npz")]) == 1
    assert "holds the network only" in capsys.readouterr().err

    assert cli_main(["convert", str(tmp_path / "m.pt"), str(tmp_path / "x.tarvelo")]) == 1
    assert "activations" in capsys.readouterr().err
    assert not (tmp_path / "x.tarvelo").exists()
    assert cli_main(["convert", str(tmp_path / "m.pt"), str(tmp_path / "x.tarvelo"), "--activations", "relu"]) == 1
    assert "3 layers but 1 activations" in capsys.readouterr().err


def test_convert_is_part_of_the_package():
    script = "import tarvelo; print(tarvelo.convert.import_onnx.__name__)"
    package_root = os.path.dirname(os.path.dirname(tarvelo.__file__))
    environment = {**os.environ, "PYTHONPATH": package_root}
    assert subprocess.run([sys.executable, "-c", script], check=True, env=environment,
                          capture_output=True, text=True).stdout == "import_onnx\n"


def test_corpus_file_is_what_the_import_writes(tmp_path):
    source = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Tanh(), torch.nn.Linear(2, 1, bias=False))
    with torch.no_grad():
        source[0].weight.copy_(torch.tensor([[0.1, -0.3], [1.5, 0.0]]))
        source[0].bias.copy_(torch.tensor([0.2, -2.5]))
        source[2].weight.copy_(torch.tensor([[0.7, -1.0]]))
    convert.to_model_file(convert.import_torch(source), tmp_path / "m.tarvelo")
    with open(os.path.join(CORPUS, "v2_imported_from_torch.tarvelo"), "rb") as file:
        assert (tmp_path / "m.tarvelo").read_bytes() == file.read()
