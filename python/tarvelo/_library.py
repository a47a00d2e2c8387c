"""Finding and loading the Tarvelo shared library, with a ctypes prototype
for every export.

Search order:
  1. the library next to this package (tarvelo/libtarvelo.so, or
     tarvelo/Tarvelo.dll on Windows), so that a package shipped together
     with its library needs no setup;
  2. the path in the environment variable TARVELO_LIBRARY;
  3. for the package of a checkout (python/tarvelo beside
     python/pyproject.toml), that checkout's build output,
     build/linux/libtarvelo.so (build/windows/bin/Tarvelo.dll on
     Windows), so that an editable install (pip install -e ./python) or
     PYTHONPATH=python uses the library just built;
  4. the system search path.

The library is loaded on first use, so that importing the package works
(and says what is missing) even where the library is not installed.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading

from .errors import LibraryNotFoundError

LIBRARY_ENVIRONMENT_VARIABLE = "TARVELO_LIBRARY"

_IS_WINDOWS = sys.platform.startswith("win") or sys.platform == "cygwin"
LIBRARY_FILE_NAME = "Tarvelo.dll" if _IS_WINDOWS else "libtarvelo.so"

_double_pointer = ctypes.POINTER(ctypes.c_double)
_c_int = ctypes.c_int
_c_double = ctypes.c_double
_c_bool = ctypes.c_bool

# name: (restype, argtypes). Every bool result is one byte, read as c_bool:
# reading it as a wider int would pick up whatever the upper bytes of the
# return register hold.
PROTOTYPES = {
    "NN_Create": (_c_int, []),
    "NN_Free": (None, [_c_int]),
    "NN_AddDense": (_c_bool, [_c_int, _c_int, _c_int, _c_int]),
    "NN_InputSize": (_c_int, [_c_int]),
    "NN_OutputSize": (_c_int, [_c_int]),
    "NN_Forward": (_c_bool, [_c_int, _double_pointer, _c_int, _double_pointer, _c_int]),
    "NN_TrainOne": (
        _c_bool,
        [_c_int, _double_pointer, _c_int, _double_pointer, _c_int, _c_double, _double_pointer],
    ),
    "NN_ForwardBatch": (
        _c_bool,
        [_c_int, _double_pointer, _c_int, _c_int, _double_pointer, _c_int],
    ),
    "NN_TrainBatch": (
        _c_bool,
        [_c_int, _double_pointer, _c_int, _c_int, _double_pointer, _c_int, _c_double,
         _double_pointer],
    ),
    "NN_GetWeights": (
        _c_bool,
        [_c_int, _c_int, _double_pointer, _c_int, _double_pointer, _c_int],
    ),
    "NN_SetWeights": (
        _c_bool,
        [_c_int, _c_int, _double_pointer, _c_int, _double_pointer, _c_int],
    ),
    "NN_MSE_Push": (None, [_c_double]),
    "NN_MSE_Clear": (None, []),
    "NN_MSE_SetMaxPoints": (None, [_c_int]),
    "NN_MSE_SetAutoScale": (None, [_c_int, _c_double, _c_double]),
    "NN_MSE_Show": (None, [_c_int]),
}

# Where the checkout's build puts the library, from the repository root.
CHECKOUT_BUILD_OUTPUT = (
    ("build", "windows", "bin", LIBRARY_FILE_NAME) if _IS_WINDOWS
    else ("build", "linux", LIBRARY_FILE_NAME)
)

_lock = threading.Lock()
_loaded = None


def checkout_library() -> str | None:
    """The checkout's built library when this package is the one in a
    checkout's python/ folder and the library has been built, else None.
    An installed package sits in site-packages, without pyproject.toml
    beside it, so it never looks here."""
    package = os.path.dirname(os.path.abspath(__file__))
    project = os.path.dirname(package)
    if not os.path.isfile(os.path.join(project, "pyproject.toml")):
        return None
    built = os.path.join(os.path.dirname(project), *CHECKOUT_BUILD_OUTPUT)
    return built if os.path.isfile(built) else None


def candidate_paths() -> list[str]:
    """The places searched for the library, in order (a path or a bare name)."""
    candidates = [os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_FILE_NAME)]
    from_environment = os.environ.get(LIBRARY_ENVIRONMENT_VARIABLE)
    if from_environment:
        candidates.append(from_environment)
    built = checkout_library()
    if built:
        candidates.append(built)
    found = ctypes.util.find_library("tarvelo") or ctypes.util.find_library("Tarvelo")
    if found:
        candidates.append(found)
    candidates.append(LIBRARY_FILE_NAME)
    return candidates


def _declare(dll):
    for name, (restype, argtypes) in PROTOTYPES.items():
        try:
            function = getattr(dll, name)
        except AttributeError as error:
            raise LibraryNotFoundError(
                f"{dll._name} does not export {name}: not a Tarvelo library"
            ) from error
        function.restype = restype
        function.argtypes = argtypes
    return dll


def _open(path):
    # The Windows build exports __cdecl functions, which CDLL calls.
    return ctypes.CDLL(path)


def _load():
    bundled = candidate_paths()[0]
    if os.path.exists(bundled):
        return _declare(_open(bundled))

    from_environment = os.environ.get(LIBRARY_ENVIRONMENT_VARIABLE)
    if from_environment:
        # An explicit path that fails is reported rather than silently
        # replaced by whatever the system search path happens to hold.
        try:
            return _declare(_open(from_environment))
        except OSError as error:
            raise LibraryNotFoundError(
                f"cannot load {from_environment} (from {LIBRARY_ENVIRONMENT_VARIABLE}): {error}"
            ) from error

    failures = []
    for candidate in candidate_paths()[1:]:
        try:
            return _declare(_open(candidate))
        except OSError as error:
            failures.append(f"{candidate}: {error}")
    raise LibraryNotFoundError(
        f"Tarvelo library not found: put {LIBRARY_FILE_NAME} next to the tarvelo package, "
        f"set {LIBRARY_ENVIRONMENT_VARIABLE} to its path, build it in this checkout "
        f"({'/'.join(CHECKOUT_BUILD_OUTPUT)}), or install it on the system search path "
        f"(tried {'; '.join(failures)})"
    )


def library() -> ctypes.CDLL:
    """The loaded library with every export declared; loads it on first call."""
    global _loaded
    if _loaded is None:
        with _lock:
            if _loaded is None:
                _loaded = _load()
    return _loaded


def library_path() -> str:
    """The path (or, from the system search path, the name) of the library
    that the package uses; loads it on first call."""
    return library()._name
