"""Networks from PyTorch, scikit-learn and ONNX: each import agrees with its
source's float64 outputs within the bound of docs/bring-your-model.md, and
whatever the engine cannot reproduce is refused, naming where and why."""

from __future__ import annotations

import io
import os
import re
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


# ---- what an import reads, and what it refuses to write ------------------------

def cli(capsys, *arguments):
    code = cli_main([str(argument) for argument in arguments])
    captured = capsys.readouterr()
    assert captured.err.count("\n") == (code != 0) and "Traceback" not in captured.err
    return code, captured.err


def dense_graph(W, b=(0.5, -1.0)) -> "onnx.ModelProto":
    """x (1 x 3) -> Gemm(W, b, transB) -> y: W a TensorProto named W."""
    graph = helper.make_graph(
        [helper.make_node("Gemm", ["x", "W", "b"], ["y"], name="dense", transB=1)], "g",
        [helper.make_tensor_value_info("x", TensorProto.DOUBLE, [1, 3])],
        [helper.make_tensor_value_info("y", TensorProto.DOUBLE, None)],
        [W, numpy_helper.from_array(np.asarray(b, dtype=np.float64), "b")])
    return helper.make_model(graph)


def tensor(dims, data_type=TensorProto.DOUBLE, raw=None, values=None, external=None) -> "onnx.TensorProto":
    """A TensorProto named W built field by field, whatever its dims say:
    raw_data, typed values, or external data (key -> value)."""
    W = TensorProto(name="W", data_type=data_type, dims=dims)
    if raw is not None:
        W.raw_data = raw
    if values is not None:
        (W.double_data if data_type == TensorProto.DOUBLE else W.float_data).extend(values)
    if external is not None:
        W.data_location = TensorProto.EXTERNAL
        for key, value in external.items():
            entry = W.external_data.add()
            entry.key, entry.value = key, value
    return W


@pytest.fixture
def folder(tmp_path):
    """The model's folder, holding weights.bin (3 bytes, then W23), and
    beside it a file that stands in for /etc/shadow."""
    (tmp_path / "model").mkdir()
    (tmp_path / "model" / "weights.bin").write_bytes(b"pad" + W23.tobytes())
    (tmp_path / "shadow").write_bytes(b"root:*:2" * 6)
    return tmp_path / "model"


def write_model(folder, location, **fields):
    external = {"location": location, **{key: str(value) for key, value in fields.items()}}
    path = folder / "m.onnx"
    path.write_bytes(dense_graph(tensor([2, 3], external=external)).SerializeToString())
    return path


def test_onnx_external_data_only_when_allowed(folder, capsys):
    os.symlink("weights.bin", folder / "link.bin")  # a link that stays in the folder
    for location in ("weights.bin", "link.bin"):
        path = write_model(folder, location, offset=3, length=48)
        with pytest.raises(convert.ConversionError, match=(
                r"^initializer 'W': its data is in another file, '" + location + r"'; external data is read only"
                r" when allowed \(allow_external_data=True, or tarvelo convert --allow-external-data\)$")):
            convert.import_onnx(path)
        model = convert.import_onnx(path, allow_external_data=True)
        assert np.array_equal(model.parameters[0][0], W23)
    with pytest.raises(convert.ConversionError, match="external data is read only when allowed"):
        Network.from_onnx(path)
    with Network.from_onnx(path, allow_external_data=True) as network:
        assert np.array_equal(network.get_weights(0)[0], W23)
    assert cli(capsys, "convert", path, folder / "m.tarvelo")[0] == 1
    assert not (folder / "m.tarvelo").exists()
    assert cli(capsys, "convert", path, folder / "m.tarvelo", "--allow-external-data") == (0, "")
    assert np.array_equal(model_file.decode((folder / "m.tarvelo").read_bytes()).parameters[0][0], W23)
    with pytest.raises(convert.ConversionError, match="the model was not read from a path: import it by its path"):
        convert.import_onnx(path.read_bytes(), allow_external_data=True)


def external_refusal(folder, location, fields, setup):
    """(what import_onnx raised, whether it returned in time)."""
    import threading

    if setup == "link-out":
        os.symlink(folder.parent / "shadow", folder / location)
    elif setup == "fifo":
        os.mkfifo(folder / location)
    elif setup == "folder":
        (folder / location).mkdir()
    path = write_model(folder, location.replace("SHADOW", str(folder.parent / "shadow")), **fields)
    raised = []

    def attempt():
        try:
            convert.import_onnx(path, allow_external_data=True)
        except Exception as error:  # reported below
            raised.append(error)

    # A pipe opened for reading waits for a writer: in a thread, so that a
    # wait fails the test instead of hanging it.
    thread = threading.Thread(target=attempt, daemon=True)
    thread.start()
    thread.join(30)
    return raised, not thread.is_alive()


ELSEWHERE = r"leads out of the model's folder \(.*shadow\); only files in it are read$"


@pytest.mark.parametrize("location, fields, setup, message", [
    ("shadow.bin", {"length": 48}, "link-out", r"its data file 'shadow.bin' " + ELSEWHERE),
    ("../shadow", {"length": 48}, None, r"its data file '../shadow' " + ELSEWHERE),
    ("SHADOW", {}, None, r"its data file '/.*/shadow' " + ELSEWHERE),
    ("pipe.bin", {"length": 48}, "fifo", r"its data file 'pipe.bin' is not a regular file"),
    ("dir.bin", {}, "folder", r"its data file 'dir.bin' is not a regular file"),
    ("none.bin", {}, None, r"its data file 'none.bin' does not exist"),
    ("", {}, None, r"its data file '' is not a file name"),
    ("weights.bin", {"offset": 3, "length": 47}, None, r"its external data has 47 bytes, not a whole number of"
                                                       r" 8-byte float64$"),
    ("weights.bin", {}, None, r"its external data has 51 bytes, not a whole number of 8-byte float64$"),
    ("weights.bin", {"offset": 3, "length": 40}, None, r"its dims \[2, 3\] make 6 values, but its external data"
                                                       r" holds 5$"),
    ("weights.bin", {"offset": 4, "length": 48}, None, r"its data file 'weights.bin' has 51 bytes, fewer than the"
                                                       r" 48 from byte 4$"),
    ("weights.bin", {"offset": 52}, None, r"its data file 'weights.bin' has 51 bytes, fewer than the offset 52$"),
    ("weights.bin", {"offset": -3}, None, r"its external data offset is '-3', not a whole number$"),
], ids=["link-out", "parent", "absolute", "fifo", "folder", "missing", "no-name", "not-whole-doubles",
        "file-not-whole-doubles", "too-few-values", "past-the-end", "offset-past-the-end", "negative-offset"])
def test_onnx_external_data_refusals_name_the_initializer(folder, location, fields, setup, message):
    raised, returned = external_refusal(folder, location, fields, setup)
    assert returned, "import_onnx waited on the data file"
    assert len(raised) == 1 and isinstance(raised[0], convert.ConversionError), raised
    assert re.match(r"^initializer 'W': " + message, str(raised[0])), str(raised[0])


@pytest.mark.parametrize("W, message", [
    (tensor([-1, 3], raw=W23.tobytes()), r"dim 0 is -1, and a tensor's dims are 0 or more"),
    (tensor([2, 3], raw=W23.tobytes()[:8]), r"its dims \[2, 3\] make 6 values, but its data holds 1"),
    (tensor([2, 3], values=[1.0]), r"its dims \[2, 3\] make 6 values, but its data holds 1"),
    (tensor([2, 3], TensorProto.FLOAT, values=[1.0] * 7), r"its dims \[2, 3\] make 6 values, but its data holds 7"),
    (tensor([2**31, 2**31]), r"its dims \[2147483648, 2147483648\] make 4611686018427387904 values, but its data"
                             r" holds 0"),
    (tensor([2, 3], raw=W23.tobytes()[:47]), r"its data has 47 bytes, not a whole number of 8-byte float64"),
    (tensor([2, 3], TensorProto.FLOAT, raw=b"\0" * 6), r"its data has 6 bytes, not a whole number of 4-byte float32"),
], ids=["minus-one", "raw-too-short", "values-too-few", "values-too-many", "huge-without-data", "raw-not-whole",
        "float32-not-whole"])
def test_onnx_dims_are_held_to_the_data(W, message):
    with pytest.raises(convert.ConversionError, match=r"^initializer 'W': " + message + "$"):
        convert.import_onnx(dense_graph(W).SerializeToString())


@pytest.mark.parametrize("W, b, words", [
    (np.where(W23 == W23[1, 2], np.nan, W23), [0.5, -1.0], "weight [1, 2] is NaN"),
    (W23, [0.5, np.inf], "bias 1 is +infinity"),
    (np.where(W23 == 0, -np.inf, W23), [0.5, -1.0], "weight [0, 0] is -infinity"),
], ids=["nan", "infinite-bias", "negative-infinity"])
def test_non_finite_weights_are_refused_at_import_in_the_readers_words(tmp_path, capsys, W, b, words):
    data = dense_graph(numpy_helper.from_array(np.asarray(W, dtype=np.float64), "W"), b).SerializeToString()
    expected = f"non-finite weight: layer 0's {words} ('dense' in the source): every reader of model files refuses it"
    with pytest.raises(convert.ConversionError, match=f"^{re.escape(expected)}$"):
        convert.import_onnx(data)
    (tmp_path / "nan.onnx").write_bytes(data)
    assert cli(capsys, "convert", tmp_path / "nan.onnx", tmp_path / "nan.tarvelo") == (
        1, f"tarvelo: {tmp_path / 'nan.onnx'}: {expected}\n")
    assert not (tmp_path / "nan.tarvelo").exists()


def test_to_model_file_writes_nothing_a_reader_would_refuse(tmp_path):
    with Network(check_finite=False) as network:
        network.add_dense(2, 1, "linear")
        network.set_weights(0, [[1.0, np.nan]], [0.0])
        with pytest.raises(convert.ConversionError, match=(
                r"m.tarvelo: not written, as every reader would refuse it: non-finite weight at byte 36: layer 0's"
                r" weight \[0, 1\] is NaN$")):
            convert.to_model_file(network, tmp_path / "m.tarvelo")
    assert os.listdir(tmp_path) == []
    with pytest.raises(convert.ConversionError, match=r"^empty layer: layer 0 \('0' in the source\) has 0 outputs"):
        convert.import_torch_state_dict({"0.weight": torch.zeros(0, 3)}, ["linear"])


def test_convert_to_onnx_writes_onnx(tmp_path, capsys):
    """The output's suffix says the format: .onnx is an ONNX model, with
    the transforms as nodes and the metadata as metadata_props."""
    whole = os.path.join(CORPUS, "v2_whole_model.tarvelo")
    assert cli(capsys, "convert", whole, tmp_path / "whole.onnx") == (0, "")
    proto = onnx.load(str(tmp_path / "whole.onnx"))
    onnx.checker.check_model(proto)
    assert [node.op_type for node in proto.graph.node] == [
        "Sub", "Div", "Gemm", "Relu", "Gemm", "Sigmoid", "Gemm", "Identity", "Mul", "Add", "Identity"]
    with open(whole, "rb") as file:
        decoded = model_file.decode(file.read())
    assert {entry.key: entry.value for entry in proto.metadata_props} == dict(decoded.metadata)
    initializers = {value.name: numpy_helper.to_array(value) for value in proto.graph.initializer}
    assert np.array_equal(initializers["input.scale"], decoded.input_transform.scale)
    assert np.array_equal(initializers["layer2.W"], decoded.parameters[2][0])

    # Without transforms, the ONNX model imports back to the same network.
    plain = os.path.join(CORPUS, "three_layers.tarvelo")
    assert cli(capsys, "convert", plain, tmp_path / "plain.onnx") == (0, "")
    with open(plain, "rb") as file:
        decoded = model_file.decode(file.read())
    again = convert.import_onnx(tmp_path / "plain.onnx")
    assert [(i, o, int(a)) for i, o, a in again.layers] == decoded.layers
    for (W, b), (W2, b2) in zip(again.parameters, decoded.parameters):
        assert np.array_equal(W, W2) and np.array_equal(b, b2)


class Doubled(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(3, 2)

    def forward(self, x):
        return 2 * self.linear(x)


def test_convert_tells_the_input_by_its_content(tmp_path, capsys):
    source = torch_chain(2, torch.nn.Tanh)
    traced = torch.jit.trace(source, torch.zeros(1, 3, dtype=torch.float64))
    for name, module in (("script", torch.jit.script(source)), ("trace", traced)):
        module.save(str(tmp_path / f"{name}.pt"))
        assert cli(capsys, "convert", tmp_path / f"{name}.pt", tmp_path / f"{name}.tarvelo") == (0, "")
        decoded = model_file.decode((tmp_path / f"{name}.tarvelo").read_bytes())
        assert [layer[2] for layer in decoded.layers] == [Activation.TANH, Activation.TANH]
        assert np.array_equal(decoded.parameters[1][0], source[2].weight.detach().numpy())
        assert decoded.metadata["source.type"] == "TorchScript"

    torch.jit.script(Doubled()).save(str(tmp_path / "doubled.pt"))
    assert cli(capsys, "convert", tmp_path / "doubled.pt", tmp_path / "x.tarvelo") == (
        1, f"tarvelo: {tmp_path / 'doubled.pt'}: a TorchScript 'Doubled' is not an nn.Sequential of nn.Linear"
           " layers\n")
    torch.jit.script(torch.nn.Sequential(Doubled())).save(str(tmp_path / "inner.pt"))
    assert cli(capsys, "convert", tmp_path / "inner.pt", tmp_path / "x.tarvelo") == (
        1, f"tarvelo: {tmp_path / 'inner.pt'}: module 0 (Doubled): not supported; only nn.Linear with ReLU, Tanh,"
           " Sigmoid or Identity between them\n")

    # A model file named .onnx is a model file; an ONNX model's activations
    # are its own; a file of no known kind is named.
    plain = os.path.join(CORPUS, "three_layers.tarvelo")
    with open(plain, "rb") as file:
        (tmp_path / "really.onnx").write_bytes(file.read())
    assert cli(capsys, "convert", tmp_path / "really.onnx", tmp_path / "copy.tarvelo") == (0, "")
    assert (tmp_path / "copy.tarvelo").read_bytes() == (tmp_path / "really.onnx").read_bytes()
    assert cli(capsys, "convert", tmp_path / "really.onnx", tmp_path / "x.tarvelo", "--activations", "relu") == (
        1, f"tarvelo: {tmp_path / 'really.onnx'}: a Tarvelo model file holds its activations: they are given for a"
           " state dict only\n")
    (tmp_path / "notes.txt").write_text("hello")
    code, err = cli(capsys, "convert", tmp_path / "notes.txt", tmp_path / "x.tarvelo")
    assert code == 1 and err.startswith(f"tarvelo: {tmp_path / 'notes.txt'}: not a model this command reads")
    os.mkfifo(tmp_path / "pipe.onnx")  # refused before it is opened: no writer will come
    assert cli(capsys, "convert", tmp_path / "pipe.onnx", tmp_path / "x.tarvelo") == (
        1, f"tarvelo: {tmp_path / 'pipe.onnx'}: not a regular file: a directory, a device or a pipe holds no model\n")
    assert not (tmp_path / "x.tarvelo").exists()


@pytest.mark.parametrize("zipped", [True, False], ids=["zip", "legacy"])
def test_a_pickled_whole_model_is_refused_saying_how_to_save_a_state_dict(tmp_path, capsys, zipped):
    torch.save(torch_chain(2, torch.nn.ReLU), tmp_path / "whole.pt", _use_new_zipfile_serialization=zipped)
    code, err = cli(capsys, "convert", tmp_path / "whole.pt", tmp_path / "out.tarvelo", "--activations", "relu,relu")
    assert (code, err) == (1, f"tarvelo: {tmp_path / 'whole.pt'}: holds pickled Python objects, not only tensors (a"
                              " whole model saved with torch.save(model)?); it is not loaded, as unpickling could run"
                              " any code in it: save the model's state dict instead, torch.save(model.state_dict(),"
                              ' "model.pt"), and give its activations (relu,relu,linear)\n')
    assert not (tmp_path / "out.tarvelo").exists()
