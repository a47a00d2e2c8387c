"""Network.save and Network.load: the portable model file, the .npz
archive kept for older files, paths, file objects and refusals."""

import errno
import io
import os
import re
import stat
import subprocess
import sys
import threading
import tracemalloc
import zipfile
from pathlib import Path

import numpy as np
import pytest

import tarvelo
from tarvelo import Network

DATA = Path(__file__).resolve().parent / "data"
PACKAGE_DIR = Path(tarvelo.__file__).resolve().parents[1]


def test_an_npz_file_written_before_the_portable_format_still_loads():
    # Written by the package's save() as it was before the portable format;
    # the exact weights (a -0.0 bias among them) and the outputs they give
    # must come back.
    with Network.load(DATA / "npz_format_1_3-4-2.npz") as restored:
        assert restored.layers == ((3, 4, tarvelo.TANH), (4, 2, tarvelo.SIGMOID))
        W0, b0 = restored.get_weights(0)
        W1, b1 = restored.get_weights(1)
        y = restored.forward([0.5, -1.0, 2.0])
    np.testing.assert_array_equal(W0, (np.arange(12.0).reshape(4, 3) - 5.5) / 8)
    assert b0.tolist() == [0.1, -0.2, 0.3, 0.0] and np.signbit(b0[3])
    np.testing.assert_array_equal(W1, [[0.25, -1.5, 2.0, 1e-3], [-0.125, 0.5, -0.75, 3.0]])
    np.testing.assert_array_equal(b1, [-0.5, 0.0625])
    assert [v.hex() for v in y] == ["0x1.7fad6bc088e96p-1", "0x1.b8b2a813d1cdbp-1"]


EVERY_ACTIVATION = [
    (3, 5, "sigmoid"), (5, 4, "relu"), (4, 6, "tanh"), (6, 3, "linear"), (3, 2, "bipolar_sigmoid"),
]


@pytest.fixture
def trained(rng):
    """A network with every activation, its weights moved off their start."""
    with Network() as net:
        for layer in EVERY_ACTIVATION:
            net.add_dense(*layer)
        net.train_batch(rng.normal(size=(20, 3)), rng.uniform(size=(20, 2)), 0.2)
        yield net


def bits(array):
    return np.ascontiguousarray(array).reshape(-1).view(np.uint64).tolist()


def assert_same_network(restored, original):
    assert restored.layers == original.layers
    for index in range(len(original.layers)):
        for read, written in zip(restored.get_weights(index), original.get_weights(index)):
            assert bits(read) == bits(written)


def next_handle():
    with Network() as throwaway:
        return throwaway.handle


@pytest.mark.parametrize("name", ["model.tarvelo", "model", "model.bin", "model.npz.tarvelo", "model.NPZ"])
def test_save_then_load_of_the_same_name_gives_the_same_network(tmp_path, trained, rng, name):
    path = tmp_path / name
    trained.save(path)
    assert [p.name for p in tmp_path.iterdir()] == [name]  # no suffix added
    portable = not name.lower().endswith(".npz")
    assert path.read_bytes().startswith(b"TARVELO\0" if portable else b"PK\x03\x04")
    X = rng.normal(size=(10, 3))
    for source in (path, str(path)):
        with Network.load(source) as restored:
            assert_same_network(restored, trained)
            assert bits(restored.forward(X)) == bits(trained.forward(X))


def test_the_portable_file_of_a_network_is_what_the_encoder_writes(tmp_path, trained):
    path = tmp_path / "model.tarvelo"
    trained.save(path)
    shapes = [(i, o, int(a)) for i, o, a in trained.layers]
    weights = [trained.get_weights(k) for k in range(len(shapes))]
    assert path.read_bytes() == tarvelo.model_file.encode(shapes, weights)
    assert len(path.read_bytes()) == 20 + 12 * 5 + 8 * (20 + 24 + 30 + 21 + 8)


def test_save_and_load_through_file_objects(trained):
    buffer = io.BytesIO()
    trained.save(buffer)
    assert buffer.getvalue().startswith(b"TARVELO\0")
    buffer.seek(0)
    with Network.load(buffer) as restored:
        assert_same_network(restored, trained)


def test_save_to_an_open_binary_file_and_load_from_one(tmp_path, trained):
    path = tmp_path / "model.npz"  # the name is not looked at for file objects
    with path.open("wb") as file:
        trained.save(file)
    with path.open("rb") as file:
        with Network.load(file) as restored:
            assert_same_network(restored, trained)
    assert path.read_bytes().startswith(b"TARVELO\0")


class _Stream:
    """A read-only stream that cannot seek, like a pipe or a socket's file."""

    def __init__(self, data):
        self._data = data

    def read(self, size=-1):
        data, self._data = self._data, b""
        return data


# How a saved file reaches load: by path, in every spelling, or as a
# binary file object.
SOURCES = {
    "str": lambda path: str(path),
    "Path": lambda path: path,
    "bytes": lambda path: bytes(path),
    "BytesIO": lambda path: io.BytesIO(path.read_bytes()),
    "open-file": lambda path: path.open("rb"),
    "stream": lambda path: _Stream(path.read_bytes()),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("name", ["model.tarvelo", "model.npz"])
def test_load_reads_both_formats_from_any_path_or_binary_file(tmp_path, trained, name, source):
    path = tmp_path / name
    trained.save(bytes(path) if source == "bytes" else path)
    assert path.read_bytes()[:4] == (b"PK\x03\x04" if name.endswith(".npz") else b"TARV")
    opened = SOURCES[source](path)
    try:
        with Network.load(opened) as restored:
            assert_same_network(restored, trained)
    finally:
        if hasattr(opened, "close"):
            opened.close()


@pytest.mark.parametrize("name", ["x.npz", "x.tarvelo", "x"])
@pytest.mark.parametrize("format", ["portable", "npz"])
def test_the_format_is_told_by_content_not_by_name(tmp_path, trained, name, format):
    written = tmp_path / ("written.tarvelo" if format == "portable" else "written.npz")
    trained.save(written)
    renamed = written.rename(tmp_path / name)
    with Network.load(renamed) as restored:
        assert_same_network(restored, trained)


def test_an_empty_network_round_trips_in_both_formats(tmp_path):
    with Network() as empty:
        empty.save(tmp_path / "empty.tarvelo")
        empty.save(tmp_path / "empty.npz")
    assert (tmp_path / "empty.tarvelo").stat().st_size == 20
    for name in ("empty.tarvelo", "empty.npz"):
        with Network.load(tmp_path / name) as restored:
            assert restored.layers == ()


NAN_WITH_PAYLOAD = np.array([0x7FF80000DEADBEEF], dtype=np.uint64).view(np.float64)[0]


@pytest.mark.parametrize(
    "options, check_finite_after",
    [({"allow_non_finite": True}, True), ({"check_finite": False}, False),
     ({"check_finite": False, "allow_non_finite": True}, False)],
    ids=["allow_non_finite", "check_finite-False", "both"],
)
@pytest.mark.parametrize("name, words", [("nan.tarvelo", "layer 0's weight [0, 0] is NaN"),
                                         ("nan.npz", "allow_non_finite=True loads them")])
def test_non_finite_weights_are_refused_unless_allowed(tmp_path, name, words, options, check_finite_after):
    with Network(check_finite=False) as net:
        net.add_dense(2, 2, "tanh")
        net.set_weights(0, [[NAN_WITH_PAYLOAD, -0.0], [np.inf, 1.0]], [0.5, -np.inf])
        net.save(tmp_path / name)
        expected = net.get_weights(0)
    with pytest.raises(tarvelo.NotASavedNetworkError, match=re.escape(words)):
        Network.load(tmp_path / name)
    with Network.load(tmp_path / name, **options) as restored:
        # allow_non_finite admits the file's values and nothing later.
        assert restored.check_finite is check_finite_after
        for read, written in zip(restored.get_weights(0), expected):
            assert bits(read) == bits(written)


def test_a_refused_save_leaves_no_file(tmp_path, trained, monkeypatch):
    # The library refuses to hand over the last layer's weights, after
    # the first layers have been read.
    real = tarvelo._library.library()

    class Refusing:
        def __getattr__(self, name):
            if name == "NN_GetWeights":
                return lambda h, layer, *rest: layer < 4 and real.NN_GetWeights(h, layer, *rest)
            return getattr(real, name)

    monkeypatch.setattr(tarvelo.network, "library", lambda: Refusing())
    with pytest.raises(tarvelo.TarveloError, match="NN_GetWeights"):
        trained.save(tmp_path / "model.tarvelo")
    buffer = io.BytesIO()
    with pytest.raises(tarvelo.TarveloError, match="NN_GetWeights"):
        trained.save(buffer)
    assert list(tmp_path.iterdir()) == [] and buffer.getvalue() == b""


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda net, tmp: net.save(io.StringIO()), tarvelo.ArgumentTypeError),
        (lambda net, tmp: net.save(42), tarvelo.ArgumentTypeError),
        (lambda net, tmp: net.save(None), tarvelo.ArgumentTypeError),
        (lambda net, tmp: Network.load(io.StringIO("TARVELO")), tarvelo.ArgumentTypeError),
        (lambda net, tmp: Network.load(42), tarvelo.ArgumentTypeError),
        (lambda net, tmp: Network.load(tmp / "missing.tarvelo"), FileNotFoundError),
    ],
    ids=["text-file", "number", "none", "load-text-file", "load-number", "missing"],
)
def test_what_is_neither_a_path_nor_a_binary_file_is_refused(tmp_path, trained, call, error):
    with pytest.raises(error):
        call(trained, tmp_path)


@pytest.mark.parametrize(
    "arrays, words",
    [
        ({"layers": [[2, 1, 7]], "weights_0": np.zeros((1, 2)), "biases_0": np.zeros(1)}, "activation code 7"),
        ({"layers": [[2, 1, 2]], "weights_0": np.zeros((2, 1)), "biases_0": np.zeros(1)}, "expected (1, 2)"),
        ({"layers": [[2, 1, 2]], "weights_0": np.zeros((1, 2)), "biases_0": np.zeros(2)}, "expected (1,)"),
        ({"layers": [[2, 1, 2], [3, 1, 2]], "weights_0": np.zeros((1, 2)), "biases_0": np.zeros(1),
          "weights_1": np.zeros((1, 3)), "biases_1": np.zeros(1)}, "takes 3 inputs"),
        ({"layers": [[2, 1, 2]], "weights_0": np.array([[1.0, np.nan]]), "biases_0": np.zeros(1)}, "NaN"),
        ({"layers": [[2, 1, 2]], "weights_0": np.array([["a", "b"]]), "biases_0": np.zeros(1)}, "expected"),
        ({"layers": [[-2, 1, 2]], "weights_0": np.zeros((1, 0)), "biases_0": np.zeros(1)}, "negative"),
        ({"layers": [[2**31 - 1, 0, 2]], "weights_0": np.zeros((0, 2**31 - 1)), "biases_0": np.zeros(0)},
         "layer 0 has 0 outputs, at least 1"),
        ({"layers": [[0, 2, 2]], "weights_0": np.zeros((2, 0)), "biases_0": np.zeros(2)},
         "layer 0 has 0 inputs, at least 1"),
    ],
    ids=["activation", "weights-shape", "biases-shape", "chain", "nan", "text", "negative-width", "no-outputs",
         "no-inputs"],
)
def test_a_damaged_npz_archive_creates_no_network(tmp_path, arrays, words):
    path = tmp_path / "damaged.npz"
    np.savez(path, format_version=np.array(1), **arrays)
    before = next_handle()
    with pytest.raises(tarvelo.NotASavedNetworkError, match=re.escape(words)):
        Network.load(path)
    assert next_handle() == before + 1


def _npy_header(dtype, shape):
    """The .npy header NumPy writes for an array of this dtype and shape."""
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": dtype, "fortran_order": False, "shape": shape})
    return header.getvalue()


def _archive(members, compress=zipfile.ZIP_STORED):
    """An .npz archive of these members (name -> array, or the .npy bytes,
    or a function that writes them to a file)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compress, compresslevel=9) as archive:
        for name, content in {"format_version": np.array(1), **members}.items():
            with archive.open(f"{name}.npy", "w") as member:
                if callable(content):
                    content(member)
                elif isinstance(content, bytes):
                    member.write(content)
                else:
                    np.lib.format.write_array(member, np.asarray(content))
    return buffer.getvalue()


def _zeros(shape):
    """Writes the .npy of a float64 array of zeros of `shape`, a MiB at a
    time."""
    def write(member):
        member.write(_npy_header("<f8", shape))
        left = 8 * int(np.prod(shape))
        while left:
            member.write(bytes(min(left, 1 << 20)))
            left -= min(left, 1 << 20)
    return write


ONE_LAYER = {"layers": np.array([[2, 1, 1]]), "biases_0": np.zeros(1)}


@pytest.mark.parametrize(
    "members, compress, words",
    [
        # 128 MiB of zeros, a hundred kilobytes compressed, for two weights.
        ({**ONE_LAYER, "weights_0": _zeros((4096, 4096))}, zipfile.ZIP_DEFLATED,
         "{path}: layer 0 weights are float64 of shape (4096, 4096), expected (1, 2) doubles"),
        ({**ONE_LAYER, "weights_0": _npy_header("<f8", (1, 2)) + bytes(8)}, zipfile.ZIP_STORED,
         "{path}: layer 0 weights take 8 bytes, their shape (1, 2) needs 16"),
        ({**ONE_LAYER, "weights_0": _npy_header("<f8", (1, 2)) + bytes(24)}, zipfile.ZIP_DEFLATED,
         "{path}: layer 0 weights take 24 bytes, their shape (1, 2) needs 16"),
        ({**ONE_LAYER, "weights_0": _npy_header("|O", (1, 2)) + bytes(16)}, zipfile.ZIP_STORED,
         "{path}: layer 0 weights are object of shape (1, 2), expected (1, 2) doubles"),
        ({**ONE_LAYER, "weights_0": b"\x93NUMPY\x02\x00" + (2**31).to_bytes(4, "little")}, zipfile.ZIP_STORED,
         "{path}: layer 0 weights have a header of 2147483648 bytes, at most 65536"),
        ({**ONE_LAYER, "weights_0": b"PK\x03\x04 not an array"}, zipfile.ZIP_STORED,
         "{path}: layer 0 weights are not a NumPy array of format version 1 or 2"),
        ({**ONE_LAYER, "layers": _npy_header("<i8", (10**9, 3)), "weights_0": np.zeros((1, 2))},
         zipfile.ZIP_STORED,
         "{path} is not a saved Tarvelo network: it has no array weights_1"),
        ({**ONE_LAYER, "weights_0": np.zeros((1, 2))}, zipfile.ZIP_DEFLATED, None),
    ],
    ids=["compressed-huge-shape", "data-short", "data-long", "objects", "huge-header", "not-npy",
         "layer-count-past-the-arrays", "valid-compressed"],
)
def test_an_npz_array_is_held_to_the_layer_table_before_it_is_read(tmp_path, members, compress, words):
    path = tmp_path / "model.npz"
    path.write_bytes(_archive(members, compress))
    before = next_handle()
    tracemalloc.start()
    try:
        if words is None:
            with Network.load(path) as network:
                assert network.layers == ((2, 1, tarvelo.RELU),)
            return
        with pytest.raises(tarvelo.NotASavedNetworkError) as raised:
            Network.load(path)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert str(raised.value) == words.format(path=path)
    assert next_handle() == before + 1
    assert peak < path.stat().st_size + 256 * 1024  # the file's bytes, and little more


# ---- what a save replaces, and saves that fail --------------------------------

OLD = b"the model saved before\n"


def saved_bytes(network):
    buffer = io.BytesIO()
    network.save(buffer)
    return buffer.getvalue()


SAVE_UNDER_A_SIZE_LIMIT = """
import resource, signal, sys
import tarvelo
# As a C program would be: a write past the limit stops the process. So
# the save must check the limit before it writes.
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
with tarvelo.Network(seed=1) as network:
    network.add_dense(40, 40, "tanh")  # over 13000 bytes in either format
    try:
        network.save(sys.argv[1])
        print("saved")
    except OSError as error:
        print(error.errno, error)
"""


@pytest.mark.skipif(os.name != "posix", reason="file size limits are POSIX's")
@pytest.mark.parametrize("name", ["model.tarvelo", "model.npz"])
@pytest.mark.parametrize("room", [-1, 0], ids=["one-byte-short", "exactly"])
def test_a_save_past_the_file_size_limit_is_refused_before_it_writes(tmp_path, name, room):
    with Network(seed=1) as network:
        network.add_dense(40, 40, "tanh")
        network.save(tmp_path / name)
        size = (tmp_path / name).stat().st_size
        expected = (tmp_path / name).read_bytes()
    (tmp_path / name).write_bytes(OLD)
    # In a process of its own, so that the limit binds no test.
    environment = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR))
    result = subprocess.run(
        [sys.executable, "-c", SAVE_UNDER_A_SIZE_LIMIT, str(tmp_path / name), str(size + room)],
        capture_output=True, text=True, env=environment, timeout=60,
    )
    assert [p.name for p in tmp_path.iterdir()] == [name]
    if room == 0:
        assert (result.returncode, result.stdout, result.stderr) == (0, "saved\n", "")
        assert (tmp_path / name).read_bytes() == expected
        return
    message = (f"{tmp_path / name}: writing it failed ({size} bytes exceed the file size limit of {size - 1} "
               "bytes); the previous file is unchanged")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{errno.EFBIG} {message}\n", "")
    assert (tmp_path / name).read_bytes() == OLD


REAL_WRITE = os.write


def _disk_full(*arguments):
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def _fills_the_disk_after_ten_bytes():
    calls = []

    def write(descriptor, data):
        calls.append(descriptor)
        if len(calls) > 1:
            _disk_full()
        return REAL_WRITE(descriptor, bytes(data)[:10])

    return write


def _interrupt(*arguments):
    raise KeyboardInterrupt


# (the os function that fails, what replaces it, what the save raises)
FAILURES = {
    "disk-full-while-writing": ("write", _fills_the_disk_after_ten_bytes, OSError),
    "disk-full-at-flush": ("fsync", lambda: _disk_full, OSError),
    "rename-refused": ("replace", lambda: _disk_full, OSError),
    "interrupted": ("write", lambda: _interrupt, KeyboardInterrupt),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("name", ["model.tarvelo", "model.npz"])
@pytest.mark.parametrize("old", [True, False], ids=["over-a-file", "new-file"])
def test_a_save_that_fails_leaves_the_old_file_and_nothing_else(tmp_path, trained, monkeypatch, failure, name, old):
    if old:
        (tmp_path / name).write_bytes(OLD)
    call, replacement, error = FAILURES[failure]
    with monkeypatch.context() as patch:
        patch.setattr(os, call, replacement())
        with pytest.raises(error):
            trained.save(tmp_path / name)
    assert [p.name for p in tmp_path.iterdir()] == ([name] if old else [])
    if old:
        assert (tmp_path / name).read_bytes() == OLD


def test_a_save_over_a_file_replaces_it_whole_and_keeps_its_permissions(tmp_path, trained):
    path = tmp_path / "model.tarvelo"
    path.write_bytes(OLD)
    path.chmod(0o640)
    trained.save(path)
    assert path.read_bytes() == saved_bytes(trained)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["model.tarvelo"]


@pytest.mark.skipif(os.name != "posix", reason="the umask is POSIX's")
@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_a_new_file_gets_the_permissions_open_would_give_it(tmp_path, trained, umask):
    previous = os.umask(umask)
    try:
        trained.save(tmp_path / "model.tarvelo")
        trained.save(tmp_path / "model.npz")
    finally:
        os.umask(previous)
    for name in ("model.tarvelo", "model.npz"):
        assert stat.S_IMODE((tmp_path / name).stat().st_mode) == 0o666 & ~umask


@pytest.mark.parametrize("name", ["model.tarvelo", "model.npz"])
def test_the_temporary_file_is_named_after_the_target_and_the_process(tmp_path, trained, monkeypatch, name):
    # What a save killed half-way leaves behind is this file, and only it.
    renamed = []
    real_replace = os.replace

    def replace(source, destination):
        renamed.append((source, destination))
        real_replace(source, destination)

    monkeypatch.setattr(os, "replace", replace)
    trained.save(tmp_path / name)
    trained.save(tmp_path / name)
    (first, target), (second, _) = renamed
    assert target == str(tmp_path / name)
    pattern = rf"{re.escape(str(tmp_path / name))}\.tmp-{os.getpid()}-(\d+)"
    counters = [int(re.fullmatch(pattern, source).group(1)) for source in (first, second)]
    assert counters[1] > counters[0]
    assert [p.name for p in tmp_path.iterdir()] == [name]


def _links(tmp_path, *chain):
    """Symbolic links tmp_path/chain[0] -> chain[1] -> ...; the last name
    is what the last link points to, as written."""
    for link, target in zip(chain, chain[1:]):
        (tmp_path / link).symlink_to(target)
    return tmp_path / chain[0]


@pytest.mark.skipif(os.name != "posix", reason="symbolic links need privileges on Windows")
@pytest.mark.parametrize("suffix", [".tarvelo", ".npz"])
@pytest.mark.parametrize("chain", [["current", "models/model"], ["current", "latest", "models/model"]],
                         ids=["link", "link-to-a-link"])
def test_a_save_through_a_symbolic_link_replaces_the_file_it_finally_names(tmp_path, trained, monkeypatch, chain,
                                                                           suffix):
    (tmp_path / "models").mkdir()
    chain = [part + suffix for part in chain]
    target = tmp_path / chain[-1]
    target.write_bytes(OLD)
    link = _links(tmp_path, *chain)
    folders = []
    real_replace = os.replace
    monkeypatch.setattr(os, "replace", lambda source, destination: (
        folders.append(os.path.dirname(source)), real_replace(source, destination)))
    trained.save(link)
    assert folders == [str(target.parent)]  # the temporary file beside the file replaced
    assert [os.readlink(tmp_path / part) for part in chain[:-1]] == chain[1:]
    with Network.load(link) as restored:
        assert_same_network(restored, trained)
    assert [p.name for p in (tmp_path / "models").iterdir()] == [target.name]


@pytest.mark.skipif(os.name != "posix", reason="symbolic links need privileges on Windows")
@pytest.mark.parametrize("suffix", [".tarvelo", ".npz"])
@pytest.mark.parametrize(
    "make, words",
    [
        (lambda tmp, x: _links(tmp, "m" + x, "gone/m" + x), "is a symbolic link to gone/m{x}, which does not exist"),
        (lambda tmp, x: _links(tmp, "m" + x, "n" + x, "gone"), "is a symbolic link to n{x}, which does not exist"),
        (lambda tmp, x: (tmp / ("m" + x)).mkdir() or tmp / ("m" + x), "is a directory"),
        (lambda tmp, x: (tmp / "d").mkdir() or _links(tmp, "m" + x, "d"), "is a directory"),
        (lambda tmp, x: _links(tmp, "m" + x, "n" + x, "m" + x),
         "is a symbolic link to n{x}, which cannot be followed (a loop of links?)"),
    ],
    ids=["dangling-link", "link-to-a-dangling-link", "directory", "link-to-a-directory", "loop-of-links"],
)
def test_a_save_to_what_cannot_hold_the_file_is_refused_writing_nothing(tmp_path, trained, make, words, suffix):
    path = make(tmp_path, suffix)
    before = sorted(p.name for p in tmp_path.rglob("*"))
    with pytest.raises(OSError) as raised:
        trained.save(path)
    assert str(raised.value) == f"{path}: {words.format(x=suffix)}"
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


def test_a_save_into_a_missing_folder_names_the_path_given(tmp_path, trained):
    path = tmp_path / "missing" / "model.tarvelo"
    with pytest.raises(FileNotFoundError) as raised:
        trained.save(path)
    assert raised.value.filename == str(path)  # not the temporary file's name
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("target", ["model.tarvelo", "model.npz", "file object"])
@pytest.mark.parametrize("layers, words", [
    ([(3, 0, "tanh")], "layer 0 has 0 outputs, at least 1"),
    ([(2, 3, "relu"), (3, 0, "tanh"), (0, 2, "linear")], "layer 1 has 0 outputs, at least 1"),
    ([(0, 2, "linear")], "layer 0 has 0 inputs, at least 1"),
], ids=["no-outputs", "second-layer", "no-inputs"])
def test_a_network_with_an_empty_layer_is_saved_nowhere(tmp_path, layers, words, target):
    # The library builds such layers, but no model file holds one.
    buffer = io.BytesIO()
    destination = buffer if target == "file object" else tmp_path / target
    with Network() as network:
        for layer in layers:
            network.add_dense(*layer)
        with pytest.raises(tarvelo.InvalidArgumentError) as raised:
            network.save(destination)
    name = "<BytesIO>" if target == "file object" else str(destination)
    assert str(raised.value) == f"{name}: {words}: a model file holds no empty layer"
    assert list(tmp_path.iterdir()) == [] and buffer.getvalue() == b""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_a_save_to_a_pipe_writes_into_the_pipe(tmp_path, trained):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    trained.save(pipe)
    reader.join(10)
    assert received == [saved_bytes(trained)]
    assert stat.S_ISFIFO(os.stat(pipe).st_mode)  # not replaced by a file
    assert [p.name for p in tmp_path.iterdir()] == ["pipe"]


# ---- paths that hold no model -------------------------------------------------


def _directory(tmp_path):
    (tmp_path / "model.npz").mkdir()
    return tmp_path / "model.npz"


def _pipe(tmp_path):
    os.mkfifo(tmp_path / "model.tarvelo")
    return tmp_path / "model.tarvelo"


def _device(tmp_path):
    if not os.path.exists(os.devnull) or os.name != "posix":
        pytest.skip("needs a device file")
    return Path(os.devnull)


@pytest.mark.parametrize("make", [_directory, _pipe, _device], ids=["directory", "pipe", "device"])
def test_what_is_not_a_regular_file_is_refused_before_it_is_read(tmp_path, make):
    if make is _pipe and not hasattr(os, "mkfifo"):
        pytest.skip("needs named pipes")
    path = make(tmp_path)
    outcome = []

    def load():
        try:
            Network.load(path).close()
        except BaseException as error:
            outcome.append(error)

    # Opening a pipe to read waits for a writer: the load must not get there.
    loader = threading.Thread(target=load, daemon=True)
    loader.start()
    loader.join(10)
    assert outcome, "Network.load is waiting on the file"
    error = outcome[0]
    assert isinstance(error, tarvelo.ModelFileError)
    assert (error.problem, error.offset) == ("not a regular file", None)
    assert str(error) == f"{path}: not a regular file: a directory, a device or a pipe holds no model"
