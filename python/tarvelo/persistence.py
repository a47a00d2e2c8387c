"""How Network.save, Network.load and pickling turn a network into bytes
and back: the choice between the portable model file (tarvelo.model_file)
and the .npz archive, reading and writing paths and file objects, and the
state that copies and pickles carry. Network's methods are the way in."""

from __future__ import annotations

import io
import os
import stat
import zipfile
from typing import IO, TYPE_CHECKING, Any, TypeVar, Union

import numpy as np

from ._arguments import C_INT_MAX
from ._arguments import describe as _describe
from . import model_file as _model_file
from .activation import Activation, activation_from
from .errors import ArgumentTypeError, NotASavedNetworkError, TarveloError

if TYPE_CHECKING:
    from .network import Network

# Version of the .npz layout written by Network.save and of the state that
# pickling and copying carry.
SAVE_FORMAT_VERSION = 1

PathOrFile = Union[str, "os.PathLike[str]", IO[bytes]]

_N = TypeVar("_N", bound="Network")


def save(network: Network, path_or_file: PathOrFile) -> None:
    """Network.save: the .npz archive for a path ending in .npz, the
    portable model file for any other path or a binary file object. A
    path gets the whole file or keeps what it had (_write_file)."""
    network._ensure_open()
    if hasattr(path_or_file, "write"):
        save_bytes(path_or_file, _model_bytes(network))
        return
    path = _path(path_or_file)
    _write_file(path, _npz_bytes(network) if path.lower().endswith(".npz") else _model_bytes(network))


def save_bytes(path_or_file: PathOrFile, data: bytes) -> None:
    """Writes a whole model file to a path (all of it or nothing, as
    _write_file does) or to a binary file object."""
    if hasattr(path_or_file, "write"):
        if isinstance(path_or_file, io.TextIOBase):
            raise ArgumentTypeError("save needs a file opened in binary mode ('wb'), not a text file")
        _write_all(path_or_file, data)
        return
    _write_file(_path(path_or_file), data)


def read_model(path_or_file: PathOrFile) -> _model_file.Model:
    """The whole model (network part, transforms, metadata) in a model
    file, checked as Network.load checks it, non-finite weights refused."""
    data, name = _read_all(path_or_file)
    return _model_file.decode(data, name)


def network_from_model(cls: type[_N], model: Any, **options: Any) -> _N:
    """A new `cls(**options)` holding a model's layers and exactly its
    weights: a decoded model file's network part, or an imported model."""
    network = cls(**options)
    try:
        for (inputs, outputs, activation), (weights, biases) in zip(model.layers, model.parameters):
            network._add_layer_with_weights(inputs, outputs, activation, weights, biases)
    except BaseException:
        network.close()
        raise
    return network


def load(cls: type[_N], path_or_file: PathOrFile, *, check_finite: bool, allow_non_finite: bool) -> _N:
    """Network.load: a new `cls` from either format, told apart by the
    content: a zip archive is an .npz archive, anything else is read as a
    model file (and refused as every host's reader refuses it, a file
    that only starts like a zip too). Everything is checked before the
    network is created. Non-finite weights are refused unless
    allow_non_finite or not check_finite."""
    data, name = _read_all(path_or_file)
    refuse_non_finite = check_finite and not allow_non_finite
    if data[:4] == b"PK\x03\x04" and zipfile.is_zipfile(io.BytesIO(data)):
        layers = _checked_npz(_read_saved(io.BytesIO(data), name), name, refuse_non_finite)
    else:
        model = _model_file.decode(data, name, allow_non_finite=not refuse_non_finite)
        layers = list(zip(model.layers, model.parameters))
    del data
    network = cls(check_finite=check_finite)
    try:
        for (inputs, outputs, activation), (weights, biases) in layers:
            network._add_layer_with_weights(inputs, outputs, activation, weights, biases)
    except BaseException:
        network.close()
        raise
    return network


def network_state(network: Network) -> dict:
    """What copies and pickles carry: layers, weights and settings, without
    the handle."""
    return {
        "format_version": SAVE_FORMAT_VERSION,
        "check_finite": network.check_finite,
        "layers": network._layer_shapes(),
        "weights": network._all_weights(),
        "generator_state": network._generator_snapshot(),
    }


def rebuild_network(cls: type[_N], state: dict) -> _N:
    """A new network, with a handle of its own, from network_state()."""
    if state.get("format_version") != SAVE_FORMAT_VERSION:
        raise NotASavedNetworkError(
            f"network state of format {state.get('format_version')!r} is not supported "
            f"(this version reads {SAVE_FORMAT_VERSION})"
        )
    network = cls(check_finite=state["check_finite"])
    try:
        for (inputs, outputs, activation), (weights, biases) in zip(state["layers"], state["weights"]):
            network._add_layer_with_weights(inputs, outputs, activation, weights, biases)
    except BaseException:
        network.close()
        raise
    # States pickled before seeds existed have no generator state.
    network._resume_generator(state.get("generator_state"))
    return network


def _model_bytes(network: Network) -> bytes:
    return _model_file.encode(network._layer_shapes(), network._all_weights())


def _npz_bytes(network: Network) -> bytes:
    shapes = network._layer_shapes()
    arrays = {
        "format_version": np.array(SAVE_FORMAT_VERSION),
        "layers": np.array(shapes, dtype=np.int64).reshape(-1, 3),
    }
    for index, (weights, biases) in enumerate(network._all_weights()):
        arrays[f"weights_{index}"], arrays[f"biases_{index}"] = weights, biases
    # Built in memory, then written to the name as given: np.savez would
    # add ".npz" to a name ending in ".NPZ".
    archive = io.BytesIO()
    np.savez(archive, **arrays)
    return archive.getvalue()


def _checked_npz(saved: list, name: str, refuse_non_finite: bool) -> list:
    """The layers of an .npz archive as ((inputs, outputs, activation),
    (W, b)), checked the way add_dense and set_weights would check them,
    so that a refused archive never gets as far as creating a network."""
    checked: list = []
    previous_outputs = None
    for index, (inputs, outputs, code, weights, biases) in enumerate(saved):
        def refuse(what: str) -> NotASavedNetworkError:
            return NotASavedNetworkError(f"{name}: layer {index} {what}")

        try:
            activation = activation_from(code)
        except TarveloError:
            raise refuse(f"has activation code {code}, expected 0 to {len(Activation) - 1}") from None
        if not (0 <= inputs <= C_INT_MAX and 0 <= outputs <= C_INT_MAX) or inputs * outputs > C_INT_MAX:
            raise refuse(f"is {inputs}x{outputs}: too large or negative")
        if previous_outputs is not None and inputs != previous_outputs:
            raise refuse(f"takes {inputs} inputs, layer {index - 1} gives {previous_outputs} outputs")
        previous_outputs = outputs
        arrays = []
        for values, what, shape in ((weights, "weights", (outputs, inputs)), (biases, "biases", (outputs,))):
            if values.dtype.kind not in "biuf" or values.shape != shape:
                raise refuse(f"{what} are {values.dtype} of shape {values.shape}, expected {shape} doubles")
            values = np.ascontiguousarray(values, dtype=np.float64)
            if refuse_non_finite and not np.all(np.isfinite(values)):
                raise refuse(f"{what} hold NaN or infinities (allow_non_finite=True loads them)")
            arrays.append(values)
        checked.append(((inputs, outputs, activation), tuple(arrays)))
    return checked


def _read_saved(file: Any, name: str) -> list:
    """The (inputs, outputs, activation, W, b) of each layer in an .npz
    archive written by save()."""
    try:
        archive = np.load(file, allow_pickle=False)
    except (ValueError, EOFError, zipfile.BadZipFile) as error:
        raise NotASavedNetworkError(
            f"{name} is not a saved Tarvelo network (not an .npz archive: {error})"
        ) from None
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise NotASavedNetworkError(f"{name} is not a saved Tarvelo network (a single NumPy array)")
    with archive as data:
        try:
            version = int(data["format_version"])
            shapes = data["layers"]
            if version != SAVE_FORMAT_VERSION:
                raise NotASavedNetworkError(
                    f"{name}: saved network format {version} is not supported "
                    f"(this version reads {SAVE_FORMAT_VERSION})"
                )
            if shapes.ndim != 2 or shapes.shape[1] != 3:
                raise NotASavedNetworkError(f"{name}: layer table has shape {shapes.shape}")
            return [
                (int(i), int(o), int(a), data[f"weights_{n}"], data[f"biases_{n}"])
                for n, (i, o, a) in enumerate(shapes)
            ]
        except (KeyError, TypeError, ValueError, zipfile.BadZipFile) as error:
            if isinstance(error, TarveloError):
                raise
            raise NotASavedNetworkError(f"{name} is not a saved Tarvelo network: {error}") from None


def _path(value: object) -> str:
    """A path argument as text; bytes paths are decoded as os.fsdecode does."""
    try:
        return os.fsdecode(value)  # type: ignore[arg-type]
    except TypeError:
        raise ArgumentTypeError(
            f"expected a path (str or os.PathLike) or a binary file object, not {_describe(value)}"
        ) from None


def _write_all(file: Any, data: bytes) -> None:
    """Writes `data` with as many calls as a raw file needs (one for any
    buffered file)."""
    view = memoryview(data)
    while True:
        written = file.write(view)
        if written is None or written >= len(view):
            return
        view = view[written:]


def _write_file(path: str, data: bytes) -> None:
    """Puts `data` at `path` so that no reader ever sees part of it: written
    to a temporary file in the same folder, flushed to the disk, then
    renamed over `path`. A save that fails at any point (a full disk, a
    size limit, an interrupt) removes the temporary file and leaves the
    file that was at `path` byte for byte as it was.

    A symbolic link is followed, so that the link keeps naming the model;
    a file replaced keeps its permission bits, a new one gets those open()
    would give it. A device or a pipe at `path` (/dev/stdout, a FIFO) is
    written to directly, as it cannot be replaced."""
    target = os.path.realpath(path)
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with open(path, "wb") as file:
            _write_all(file, data)
        return
    folder, name = os.path.split(target)
    descriptor, temporary = _create_beside(folder, name)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(descriptor, view):]
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        if existing is not None:
            os.chmod(temporary, stat.S_IMODE(existing.st_mode) & 0o777)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise
    _sync_folder(folder)


def _create_beside(folder: str, name: str) -> tuple[int, str]:
    """(descriptor, path) of a new, empty file ".<name>.<random>.tmp" in
    `folder`, open for writing. Created with mode 0666 as open() creates
    files, so that the umask (and a folder's default ACL) gives the saved
    model the permissions a plain open() would: tempfile.mkstemp's 0600
    would make every model saved readable by its owner alone."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOINHERIT", 0)
    for _ in range(100):
        path = os.path.join(folder, f".{name}.{os.urandom(6).hex()}.tmp")
        try:
            return os.open(path, flags, 0o666), path
        except FileExistsError:
            continue
    raise FileExistsError(f"no free name for a temporary file beside {os.path.join(folder, name)}")


def _sync_folder(folder: str) -> None:
    """Flushes the folder's entry for the renamed file to the disk, where
    the system allows opening a folder (not on Windows); the file is in
    place whether or not this succeeds."""
    if os.name != "posix":
        return
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


NOT_A_REGULAR_FILE = "a directory, a device or a pipe holds no model"


def _read_all(source: object) -> tuple[bytes, str]:
    """(the whole content, the name for messages) of a path or a readable
    binary file object."""
    if hasattr(source, "read"):
        data = source.read()
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise ArgumentTypeError(
                f"load needs a file opened in binary mode ('rb'); read() gave {type(data).__name__}"
            )
        name = getattr(source, "name", None)
        return bytes(data), name if isinstance(name, str) else f"<{type(source).__name__}>"
    path = _path(source)
    return _read_regular_file(path), path


def _read_regular_file(path: str) -> bytes:
    """The content of the regular file at `path`. A directory, a device or
    a pipe is refused before anything is read: a pipe would wait for a
    writer, a device may never end."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise _model_file.ModelFileError(path, "not a regular file", None, NOT_A_REGULAR_FILE)
    # Opened without waiting, should a pipe have taken the file's place
    # since; reading a regular file is the same with O_NONBLOCK.
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    with open(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise _model_file.ModelFileError(path, "not a regular file", None, NOT_A_REGULAR_FILE)
        return file.read()
