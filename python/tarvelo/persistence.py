"""How Network.save, Network.load and pickling turn a network into bytes
and back: the choice between the portable model file (tarvelo.model_file)
and the .npz archive, reading and writing paths and file objects, and the
state that copies and pickles carry. Network's methods are the way in."""

from __future__ import annotations

import errno
import io
import itertools
import math
import os
import stat
import zipfile
import zlib
from typing import IO, TYPE_CHECKING, Any, TypeVar, Union

import numpy as np

from ._arguments import C_INT_MAX
from ._arguments import describe as _describe
from . import model_file as _model_file
from .activation import Activation, activation_from
from .errors import ArgumentTypeError, InvalidArgumentError, NotASavedNetworkError, TarveloError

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
    refuse_empty_layers(network._layer_shapes(), path_or_file)
    if hasattr(path_or_file, "write"):
        save_bytes(path_or_file, _model_bytes(network))
        return
    path = _path(path_or_file)
    _write_file(path, _npz_bytes(network) if path.lower().endswith(".npz") else _model_bytes(network))


def refuse_empty_layers(layers: Any, path_or_file: object) -> None:
    """Raises InvalidArgumentError, naming the file, when a layer has 0
    inputs or 0 outputs: the library builds such layers, but no model
    file holds one (every width must be backed by parameters), so the
    save writes nothing."""
    detail = _model_file.first_empty_layer(layers)
    if detail is not None:
        raise InvalidArgumentError(f"{_name_of(path_or_file)}: {detail}")


def _name_of(path_or_file: object) -> str:
    """The name messages give a path or a file object."""
    if hasattr(path_or_file, "write") or hasattr(path_or_file, "read"):
        name = getattr(path_or_file, "name", None)
        return name if isinstance(name, str) else f"<{type(path_or_file).__name__}>"
    return _path(path_or_file)


def save_bytes(path_or_file: PathOrFile, data: bytes) -> None:
    """Writes a whole model file to a path (all of it or nothing, as
    _write_file does) or to a binary file object."""
    if hasattr(path_or_file, "write"):
        if isinstance(path_or_file, io.TextIOBase):
            raise ArgumentTypeError("save needs a file opened in binary mode ('wb'), not a text file")
        _write_all(path_or_file, data)
        return
    _write_file(_path(path_or_file), data)


def read_model(path_or_file: PathOrFile) -> tuple[_model_file.Model, str]:
    """The whole model (network part, transforms, metadata) in a model
    file, checked as Network.load checks it, non-finite weights refused;
    and the name messages give it."""
    data, name = _read_all(path_or_file)
    return _model_file.decode(data, name), name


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
        layers = _read_npz(data, name, refuse_non_finite)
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


def _read_npz(data: bytes, name: str, refuse_non_finite: bool) -> list:
    """The layers of an .npz archive written by save(), as ((inputs,
    outputs, activation), (W, b)), checked the way add_dense and
    set_weights would check them, so that a refused archive never gets as
    far as creating a network.

    An archive's arrays are compressed or not, and each says its own
    shape: so each array's .npy header is read and held to what the layer
    table needs before any of its data is, and no more data is
    decompressed than that shape takes. The table itself is held to the
    arrays the archive has (two a layer). Work and memory stay those of
    the network the file describes, whatever sizes it declares."""
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except (zipfile.BadZipFile, ValueError, EOFError, NotImplementedError) as error:
        raise NotASavedNetworkError(
            f"{name} is not a saved Tarvelo network (not an .npz archive: {error})"
        ) from None
    with archive:
        version = _npz_array(archive, name, "format_version", lambda shape: shape in ((), (1,)), "a single integer")
        if version.dtype.kind not in "iu" or int(version.reshape(-1)[0]) != SAVE_FORMAT_VERSION:
            raise NotASavedNetworkError(
                f"{name}: saved network format {version.reshape(-1)[0]!r} is not supported "
                f"(this version reads {SAVE_FORMAT_VERSION})"
            )
        # Every layer has its weights and its biases in the archive, so a
        # table of more layers than that is refused before it is read.
        names = set(archive.namelist())
        present = 0
        while {f"weights_{present}.npy", f"biases_{present}.npy"} <= names:
            present += 1

        def layer_table(shape: tuple) -> bool:
            if len(shape) == 2 and shape[1] == 3 and shape[0] > present:
                missing = next(f"{what}_{present}" for what in ("weights", "biases")
                               if f"{what}_{present}.npy" not in names)
                raise NotASavedNetworkError(f"{name} is not a saved Tarvelo network: it has no array {missing}")
            return len(shape) == 2 and shape[1] == 3

        shapes = _npz_array(archive, name, "layers", layer_table, "(layers, 3) integers")
        if shapes.dtype.kind not in "iu":
            raise NotASavedNetworkError(f"{name}: layer table of {shapes.dtype}, expected integers")
        checked: list = []
        previous_outputs = None
        for index, (inputs, outputs, code) in enumerate(shapes.tolist()):
            def refuse(what: str) -> NotASavedNetworkError:
                return NotASavedNetworkError(f"{name}: layer {index} {what}")

            try:
                activation = activation_from(code)
            except TarveloError:
                raise refuse(f"has activation code {code}, expected 0 to {len(Activation) - 1}") from None
            if inputs < 0 or outputs < 0:
                raise refuse(f"is {inputs}x{outputs}: a width is negative")
            for width, what in ((inputs, "inputs"), (outputs, "outputs")):
                if width == 0:
                    raise refuse(f"has 0 {what}, at least 1")
            if inputs > C_INT_MAX or outputs > C_INT_MAX or inputs * outputs > C_INT_MAX:
                raise refuse(f"is {inputs}x{outputs}: too large")
            if previous_outputs is not None and inputs != previous_outputs:
                raise refuse(f"takes {inputs} inputs, layer {index - 1} gives {previous_outputs} outputs")
            previous_outputs = outputs
            arrays = []
            for what, shape in (("weights", (outputs, inputs)), ("biases", (outputs,))):
                values = _npz_array(
                    archive, name, f"{what}_{index}", shape.__eq__, f"{shape} doubles", f"layer {index} {what}"
                )
                values = np.ascontiguousarray(values, dtype=np.float64)
                if refuse_non_finite and not np.all(np.isfinite(values)):
                    raise refuse(f"{what} hold NaN or infinities (allow_non_finite=True loads them)")
                arrays.append(values)
            checked.append(((inputs, outputs, activation), tuple(arrays)))
    return checked


_NPY_MAGIC = b"\x93NUMPY"
_NPY_LONGEST_HEADER = 65536


def _npz_array(archive: zipfile.ZipFile, name: str, member: str, fits: Any, expected: str,
               what: str | None = None) -> np.ndarray:
    """The array `member` of an .npz archive, read only when the shape its
    header declares `fits` (and its dtype is numbers, bool to float):
    refused otherwise, from the header alone, as "<what> are <dtype> of
    shape <shape>, expected <expected>" (or as `fits` raises).
    Decompresses at most the header and the bytes that shape takes."""
    what = what or member

    def refuse(problem: str) -> NotASavedNetworkError:
        return NotASavedNetworkError(f"{name}: {what} {problem}")

    try:
        info = archive.getinfo(f"{member}.npy")
    except KeyError:
        raise NotASavedNetworkError(f"{name} is not a saved Tarvelo network: it has no array {member}") from None
    try:
        with archive.open(info) as stream:
            start = stream.read(len(_NPY_MAGIC) + 2)
            if len(start) < len(_NPY_MAGIC) + 2 or not start.startswith(_NPY_MAGIC) or start[-2] not in (1, 2):
                raise refuse("are not a NumPy array of format version 1 or 2")
            size_field = stream.read(2 if start[-2] == 1 else 4)
            header_size = int.from_bytes(size_field, "little")
            if len(size_field) not in (2, 4) or header_size > _NPY_LONGEST_HEADER:
                raise refuse(f"have a header of {header_size} bytes, at most {_NPY_LONGEST_HEADER}")
            header = stream.read(header_size)
            reader = np.lib.format.read_array_header_1_0 if start[-2] == 1 else np.lib.format.read_array_header_2_0
            try:
                shape, fortran_order, dtype = reader(io.BytesIO(size_field + header))
            except (ValueError, SyntaxError, TypeError) as error:
                raise refuse(f"have a header NumPy cannot read ({error})") from None
            if dtype.kind not in "biuf" or dtype.hasobject or min(shape, default=0) < 0 or not fits(shape):
                raise refuse(f"are {dtype} of shape {shape}, expected {expected}")
            needed = dtype.itemsize * math.prod(shape)
            offset = len(start) + len(size_field) + len(header)
            if info.file_size != offset + needed:
                raise refuse(f"take {info.file_size - offset} bytes, their shape {shape} needs {needed}")
            values = stream.read(needed)
            if len(values) != needed or stream.read(1):
                raise refuse(f"take other than the {needed} bytes their shape {shape} needs")
    except (zipfile.BadZipFile, EOFError, OSError, NotImplementedError, RuntimeError, zlib.error) as error:
        raise NotASavedNetworkError(f"{name} is not a saved Tarvelo network: {member}: {error}") from None
    return np.frombuffer(values, dtype=dtype).reshape(shape, order="F" if fortran_order else "C")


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
    to a temporary file "<name>.tmp-<pid>-<counter>" in the same folder,
    flushed to the disk, then renamed over `path`. A save that fails at
    any point (a full disk, an interrupt) removes the temporary file and
    leaves the file that was at `path` byte for byte as it was; one killed
    by a signal may leave the temporary file behind, never a half-written
    target.

    Refused before anything is created, in every host's words: a
    directory at `path` (or a link to one), a symbolic link whose target
    does not exist, and a file larger than the process may write (POSIX
    RLIMIT_FSIZE, which would otherwise stop the write half-way). A
    symbolic link is written through: the link stays, and the file it
    finally names is replaced, with the temporary file in that file's
    folder. A file replaced keeps its permission bits, a new one gets
    those open() would give it. A device or a pipe at `path`
    (/dev/stdout, a FIFO) is written to directly, as it cannot be
    replaced."""
    target = os.path.realpath(path)
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
        if os.path.islink(path):
            link = os.readlink(path)
            raise _os_error(
                FileNotFoundError, errno.ENOENT, f"{path}: is a symbolic link to {link}, which does not exist"
            ) from None
    except OSError as error:
        if error.errno != errno.ELOOP or not os.path.islink(path):
            raise
        link = os.readlink(path)
        raise _os_error(
            OSError, errno.ELOOP, f"{path}: is a symbolic link to {link}, which cannot be followed (a loop of links?)"
        ) from None
    if existing is not None and stat.S_ISDIR(existing.st_mode):
        raise _os_error(IsADirectoryError, errno.EISDIR, f"{path}: is a directory")
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with open(path, "wb") as file:
            _write_all(file, data)
        return
    _check_size_limit(path, len(data))
    folder, name = os.path.split(target)
    try:
        descriptor, temporary = _create_beside(folder, name)
    except FileNotFoundError as error:
        # The folder is missing: say so of the path given, not of a
        # temporary name the caller never chose.
        raise FileNotFoundError(error.errno, error.strerror, path) from None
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


def _os_error(kind: type[OSError], code: int, message: str) -> OSError:
    """An OSError of `kind` whose text is `message` alone (the same words
    as the other hosts'), with its errno set for programs that test it."""
    error = kind(message)
    error.errno = code
    return error


def _check_size_limit(path: str, size: int) -> None:
    """Refuses a file of `size` bytes above the soft limit on the size of
    a file this process may write (RLIMIT_FSIZE, where the system has
    one): past it the write fails half-way, or the process is stopped."""
    try:
        import resource
    except ImportError:  # Windows states no such limit
        return
    limit, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
    if limit != resource.RLIM_INFINITY and size > limit:
        raise _os_error(
            OSError, errno.EFBIG,
            f"{path}: writing it failed ({size} bytes exceed the file size limit of {limit} bytes); "
            "the previous file is unchanged",
        )


_temporary_counter = itertools.count()


def _create_beside(folder: str, name: str) -> tuple[int, str]:
    """(descriptor, path) of a new, empty file "<name>.tmp-<pid>-<n>" in
    `folder`, open for writing: the one pattern of every Tarvelo host, so
    that what a killed save leaves is easy to find. n counts this
    process's saves; a name left by an earlier process of the same id is
    passed over. Created with mode 0666 as open() creates files, so that
    the umask (and a folder's default ACL) gives the saved model the
    permissions a plain open() would: tempfile.mkstemp's 0600 would make
    every model saved readable by its owner alone."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOINHERIT", 0)
    for _ in range(100):
        path = os.path.join(folder, f"{name}.tmp-{os.getpid()}-{next(_temporary_counter)}")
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
