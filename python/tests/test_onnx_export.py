"""Network.to_onnx and the estimators' to_onnx: the files pass onnx's full
check, carry the weights bit for bit, and ONNX Runtime (onnxruntime-node,
run by node) computes from them what Tarvelo computes, within the bound
python/README.md derives ("Export to ONNX")."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tarvelo
from tarvelo import Activation, onnx_export
from tarvelo.errors import EmptyNetworkError

from numpy_activations import NUMPY_ACTIVATIONS

onnx = pytest.importorskip("onnx", reason="exporting to ONNX needs python3-onnx (scripts/packages.txt)")
from onnx import numpy_helper  # noqa: E402

REPOSITORY = Path(__file__).resolve().parents[2]
RUNNER = Path(__file__).with_name("onnx_runner.js")
UNIT = 2.0**-53

# The largest |f'| of each activation, and how many units of rounding of
# (|f| + 1) its evaluation may differ by between the two implementations
# (four each; Relu, Identity and the GEMM's surroundings round nothing).
LIPSCHITZ = {
    Activation.SIGMOID: 0.25,
    Activation.RELU: 1.0,
    Activation.TANH: 1.0,
    Activation.LINEAR: 1.0,
    Activation.BIPOLAR_SIGMOID: 0.5,
}
EVALUATION_UNITS = {
    Activation.SIGMOID: 8,
    Activation.RELU: 0,
    Activation.TANH: 8,
    Activation.LINEAR: 0,
    Activation.BIPOLAR_SIGMOID: 8,
}
OPERATORS = {
    Activation.SIGMOID: ["Sigmoid"],
    Activation.RELU: ["Relu"],
    Activation.TANH: ["Tanh"],
    Activation.LINEAR: ["Identity"],
    Activation.BIPOLAR_SIGMOID: ["Sigmoid", "Mul", "Sub"],
}


def gamma(n):
    return n * UNIT / (1 - n * UNIT)


def difference_bound(network, x):
    """How far ONNX Runtime's outputs may lie from Tarvelo's, per element.

    Per layer, z = W a + b has n + 1 terms: ONNX Runtime's plain sums are
    within gamma(n + 1) * sum|terms| of the exact value and the engine's
    compensated ones within 2u of it, together gamma(n + 3) * sum|terms|;
    an input already off by e adds |W| e. The activation then scales that
    by its largest slope and adds its own evaluations' difference."""
    a = np.asarray(x, dtype=np.float64)
    error = np.zeros_like(a)
    for index, layer in enumerate(network.layers):
        W, b = network.get_weights(index)
        terms = (np.abs(a) + error) @ np.abs(W).T + np.abs(b)
        z_error = gamma(layer.inputs + 3) * terms + error @ np.abs(W).T
        with np.errstate(over="ignore"):  # exp(-z) of a very negative z: inf, sigmoid 0
            a = NUMPY_ACTIVATIONS[layer.activation](a @ W.T + b)
        error = (
            LIPSCHITZ[layer.activation] * z_error
            + EVALUATION_UNITS[layer.activation] * UNIT * (np.abs(a) + 1)
        )
    return error


def shifted_bound(outputs, error, scale, shift):
    """The bound after y = outputs * scale + shift, each operation rounded
    once on both sides: |fl(p') - fl(p)| <= |p' - p| + u|p| + u|p'|."""
    product = np.abs(outputs * scale)
    product_error = np.abs(scale) * error * (1 + UNIT) + 2 * UNIT * product
    return product_error * (1 + UNIT) + 2 * UNIT * (np.abs(outputs * scale + shift) + product_error)


@pytest.fixture(scope="module")
def onnxruntime():
    """The folder holding node_modules/onnxruntime-node, installed by
    scripts/setup_onnxruntime.sh when it is not there yet."""
    if shutil.which("node") is None:
        pytest.skip("node is not installed: scripts/setup_onnxruntime.sh installs it and ONNX Runtime")
    folder = Path(os.environ.get("TARVELO_ONNXRUNTIME", REPOSITORY / "build" / "onnxruntime"))
    if not (folder / "node_modules" / "onnxruntime-node").is_dir():
        subprocess.run([str(REPOSITORY / "scripts" / "setup_onnxruntime.sh"), str(folder)], check=True)
    return folder / "node_modules"


def run_in_onnxruntime(modules, folder, models):
    """{name: y} of each (name, path, x) model run once by ONNX Runtime,
    all in one node process."""
    jobs = []
    for name, path, x in models:
        x = np.ascontiguousarray(x, dtype="<f8")
        input_path = folder / f"{name}.x.bin"
        input_path.write_bytes(x.tobytes())
        jobs.append({"name": name, "model": str(path), "input": str(input_path),
                     "rows": x.shape[0], "columns": x.shape[1], "output": str(folder / f"{name}.y.bin")})
    (folder / "jobs.json").write_text(json.dumps(jobs))
    subprocess.run(["node", str(RUNNER), str(modules), str(folder / "jobs.json")], check=True, timeout=120)
    return {job["name"]: np.frombuffer(Path(job["output"]).read_bytes(), dtype="<f8") for job in jobs}


# (name, widths, the activation of each layer): every activation at depths
# 1 to 4, and networks mixing them.
WIDTHS = (3, 7, 5, 6, 2)
CASES = [
    (f"{activation.label}-{depth}", WIDTHS[: depth + 1], [activation] * depth)
    for activation in Activation
    for depth in range(1, 5)
] + [
    ("mixed-4", (4, 9, 8, 3, 3), [Activation.TANH, Activation.RELU, Activation.BIPOLAR_SIGMOID, Activation.SIGMOID]),
    ("mixed-3", (2, 16, 16, 1), [Activation.SIGMOID, Activation.LINEAR, Activation.TANH]),
]


def build(widths, activations, seed):
    """A network whose weights span what training gives and more: normal
    with spread 1.5, so that the activations reach their flat parts."""
    rng = np.random.default_rng(seed)
    network = tarvelo.Network()
    for inputs, outputs, activation in zip(widths, widths[1:], activations):
        network.add_dense(inputs, outputs, activation)
    for index, (inputs, outputs, _) in enumerate(network.layers):
        network.set_weights(index, rng.normal(0, 1.5, (outputs, inputs)), rng.normal(0, 1, outputs))
    return network


def inputs_for(width, seed):
    """Rows of every size: near zero, ordinary, large, and exact zeros."""
    rng = np.random.default_rng(seed + 1000)
    rows = [rng.normal(0, 1, width) * 10.0 ** power for power in (-6, -1, 0, 0, 1, 2)]
    return np.vstack(rows + [np.zeros(width)])


@pytest.fixture(scope="module")
def exported(onnxruntime, tmp_path_factory):
    """{name: (network, x, Tarvelo's outputs, ONNX Runtime's, the model)}
    of every case."""
    folder = tmp_path_factory.mktemp("onnx")
    cases = {}
    for seed, (name, widths, activations) in enumerate(CASES):
        network = build(widths, activations, seed)
        x = inputs_for(widths[0], seed)
        path = folder / f"{name}.onnx"
        network.to_onnx(path)
        cases[name] = (network, x, network.forward(x), path)
    results = run_in_onnxruntime(onnxruntime, folder, [(name, case[3], case[1]) for name, case in cases.items()])
    yield {name: (network, x, ours, results[name].reshape(ours.shape), onnx.load(str(path)))
           for name, (network, x, ours, path) in cases.items()}
    for network, *_ in cases.values():
        network.close()


@pytest.mark.parametrize("name", [case[0] for case in CASES])
def test_onnxruntime_agrees_within_the_bound(exported, name):
    network, x, ours, theirs, _ = exported[name]
    bound = difference_bound(network, x)
    excess = np.abs(theirs - ours) - bound
    assert np.all(np.isfinite(theirs))
    assert np.all(excess <= 0), f"{name}: off by up to {np.max(excess):.3g} beyond the bound"


@pytest.mark.parametrize("name", [case[0] for case in CASES])
def test_the_model_is_the_network_bit_for_bit(exported, name):
    network, _, _, _, model = exported[name]
    onnx.checker.check_model(model, full_check=True)
    assert [opset.version for opset in model.opset_import] == [onnx_export.OPSET]
    initializers = {tensor.name: numpy_helper.to_array(tensor) for tensor in model.graph.initializer}
    operators = []
    for index, layer in enumerate(network.layers):
        W, b = network.get_weights(index)
        for key, ours in ((f"layer{index}.W", W), (f"layer{index}.b", b)):
            assert initializers[key].dtype == np.float64
            assert initializers[key].tobytes() == ours.tobytes(), key
        operators += ["Gemm"] + OPERATORS[layer.activation]
    assert [node.op_type for node in model.graph.node] == operators + ["Identity"]
    assert all(dict((a.name, a.i) for a in node.attribute) == {"transB": 1}
               for node in model.graph.node if node.op_type == "Gemm")
    (x,), (y,) = model.graph.input, model.graph.output
    double = onnx.TensorProto.DOUBLE
    assert (x.name, x.type.tensor_type.elem_type) == ("x", double)
    assert (y.name, y.type.tensor_type.elem_type) == ("y", double)
    shape = [[d.dim_param or d.dim_value for d in v.type.tensor_type.shape.dim] for v in (x, y)]
    assert shape == [["N", network.input_size], ["N", network.output_size]]


@pytest.mark.skipif(not hasattr(tarvelo.Network, "from_onnx"), reason="this build has no Network.from_onnx")
@pytest.mark.parametrize("name", [case[0] for case in CASES])
def test_from_onnx_reads_the_export_back_bit_for_bit(exported, name, tmp_path):
    network, x, ours, _, model = exported[name]
    path = tmp_path / "model.onnx"
    onnx.save(model, str(path))
    copy = tarvelo.Network.from_onnx(path)
    assert copy.layers == network.layers
    for index in range(len(network.layers)):
        assert all(a.tobytes() == b.tobytes() for a, b in zip(copy.get_weights(index), network.get_weights(index)))
    assert copy.forward(x).tobytes() == ours.tobytes()


def test_estimators_export_their_scaling(onnxruntime, tmp_path):
    from tarvelo.sklearn import TarveloClassifier, TarveloRegressor

    rng = np.random.default_rng(7)
    # Features of very different scales and offsets, so that the scaling
    # matters; targets far from zero with a large spread.
    X = rng.normal(0, 1, (60, 3)) * [1.0, 50.0, 0.01] + [10.0, -300.0, 5.0]
    y = np.column_stack([X[:, 0] * 40 + X[:, 1], np.sin(X[:, 2] * 100) * 7]) + 1000.0
    regressor = TarveloRegressor((6, 5), "tanh", epochs=5, random_state=0).fit(X, y)
    labels = (X[:, 0] > 10).astype(int) + (X[:, 1] > -300)
    classifier = TarveloClassifier((5,), "relu", epochs=5, random_state=0).fit(X, labels)
    regressor.to_onnx(tmp_path / "regressor.onnx")
    classifier.to_onnx(tmp_path / "classifier.onnx")
    results = run_in_onnxruntime(onnxruntime, tmp_path, [
        ("regressor", tmp_path / "regressor.onnx", X), ("classifier", tmp_path / "classifier.onnx", X)])

    model = onnx.load(str(tmp_path / "regressor.onnx"))
    operators = [node.op_type for node in model.graph.node]
    assert operators[:2] == ["Sub", "Div"] and operators[-3:] == ["Mul", "Add", "Identity"]
    scaled = (X - regressor.input_mean_) / regressor.input_scale_
    outputs = regressor.network_.forward(scaled)
    # The scaling is the same two correctly rounded operations on both
    # sides: the network starts from the same bits.
    bound = shifted_bound(outputs, difference_bound(regressor.network_, scaled),
                          regressor.target_scale_, regressor.target_mean_)
    theirs = results["regressor"].reshape(y.shape)
    assert np.all(np.abs(theirs - regressor.predict(X)) <= bound)

    theirs = results["classifier"].reshape(-1, len(classifier.classes_))
    scaled = (X - classifier.input_mean_) / classifier.input_scale_
    ours = classifier.network_.forward(scaled)
    assert np.all(np.abs(theirs - ours) <= difference_bound(classifier.network_, scaled))


def test_an_empty_network_has_nothing_to_export(tmp_path):
    with tarvelo.Network() as network, pytest.raises(EmptyNetworkError):
        network.to_onnx(tmp_path / "empty.onnx")
    assert not (tmp_path / "empty.onnx").exists()


def test_exports_in_a_process_that_imported_only_tarvelo(tmp_path):
    # `import onnx` alone leaves out the submodules the export uses; the
    # tests here import them, so only a fresh interpreter shows it.
    script = ("import sys, tarvelo\n"
              "network = tarvelo.Network(seed=1)\n"
              "network.add_dense(2, 3, 'bipolar_sigmoid')\n"
              "network.to_onnx(sys.argv[1])\n")
    subprocess.run([sys.executable, "-c", script, str(tmp_path / "model.onnx")], check=True,
                   env={**os.environ, "PYTHONPATH": str(REPOSITORY / "python")})
    assert onnx.load(str(tmp_path / "model.onnx")).graph.node[0].op_type == "Gemm"
