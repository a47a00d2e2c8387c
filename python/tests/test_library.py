"""The ctypes declarations against the C header, the one-byte bool results,
and where the library is looked for."""

import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR, REPOSITORY
from tarvelo import _library
from tarvelo._library import PROTOTYPES, library

HEADER = REPOSITORY / "include" / "tarvelo.h"

C_TYPES = {
    "void": None,
    "TARVELO_BOOL": ctypes.c_bool,
    "int": ctypes.c_int,
    "double": ctypes.c_double,
    "double *": ctypes.POINTER(ctypes.c_double),
    "const double *": ctypes.POINTER(ctypes.c_double),
}


def _header_declarations():
    text = HEADER.read_text()
    found = {}
    pattern = r"TARVELO_API\s+(\w+)\s+TARVELO_CALL\s+(NN_\w+)\s*\(([^)]*)\)"
    for result, name, parameters in re.findall(pattern, text):
        argument_types = []
        for parameter in parameters.split(","):
            parameter = " ".join(parameter.split())
            if parameter in ("void", ""):
                continue
            # Drop the parameter's name, keep its type ("const double *x").
            type_name = re.sub(r"\s*\b\w+$", "", parameter).replace("*", " *").strip()
            argument_types.append(C_TYPES[" ".join(type_name.split())])
        found[name] = (C_TYPES[result], argument_types)
    return found


HEADER_DECLARATIONS = _header_declarations()


def test_every_export_of_the_header_is_declared_and_nothing_else():
    assert len(HEADER_DECLARATIONS) == 16
    assert set(PROTOTYPES) == set(HEADER_DECLARATIONS)


@pytest.mark.parametrize("name", sorted(HEADER_DECLARATIONS))
def test_declared_types_match_the_header(name):
    result, arguments = HEADER_DECLARATIONS[name]
    function = getattr(library(), name)
    assert function.restype is result
    assert list(function.argtypes) == arguments


BOOL_EXPORTS = sorted(name for name, (result, _) in HEADER_DECLARATIONS.items()
                      if result is ctypes.c_bool)

# Arguments every bool export refuses: handle 0 is never issued.
REFUSED_CALLS = {
    "NN_AddDense": (0, 2, 2, 0),
    "NN_Forward": (0, None, 0, None, 0),
    "NN_TrainOne": (0, None, 0, None, 0, 0.1, None),
    "NN_ForwardBatch": (0, None, 1, 0, None, 0),
    "NN_TrainBatch": (0, None, 1, 0, None, 0, 0.1, None),
    "NN_GetWeights": (0, 0, None, 0, None, 0),
    "NN_SetWeights": (0, 0, None, 0, None, 0),
}


def test_the_refused_calls_cover_every_bool_export():
    assert sorted(REFUSED_CALLS) == BOOL_EXPORTS


@pytest.mark.parametrize("name", BOOL_EXPORTS)
def test_a_refused_call_reads_exactly_false(name):
    # Read as a wider integer, the byte's neighbours in the return register
    # could turn a refusal into a non-zero "success".
    assert getattr(library(), name)(*REFUSED_CALLS[name]) is False


def test_an_accepted_call_reads_exactly_true():
    lib = library()
    handle = lib.NN_Create()
    try:
        assert lib.NN_AddDense(handle, 1, 1, 3) is True
        x, y = ctypes.c_double(2.0), ctypes.c_double()
        assert lib.NN_Forward(handle, ctypes.byref(x), 1, ctypes.byref(y), 1) is True
        assert lib.NN_Forward(handle, ctypes.byref(x), 2, ctypes.byref(y), 1) is False
    finally:
        lib.NN_Free(handle)


def _run_python(code, **environment):
    env = {key: value for key, value in os.environ.items() if key != "TARVELO_LIBRARY"}
    env.update(environment)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=env, timeout=60,
    )


def test_the_library_next_to_the_package_comes_first(tmp_path):
    package = tmp_path / "tarvelo"
    shutil.copytree(PYTHON_DIR / "tarvelo", package,
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.environ["TARVELO_LIBRARY"], package / "libtarvelo.so")
    result = _run_python(
        """
        import sys; sys.path.insert(0, %r)
        import tarvelo
        from tarvelo._library import library
        with tarvelo.Network() as net:
            net.add_dense(1, 1, "linear")
        print(library()._name)
        """ % str(tmp_path),
        TARVELO_LIBRARY=str(tmp_path / "missing.so"),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(package / "libtarvelo.so")


def test_the_environment_variable_names_the_library():
    result = _run_python(
        """
        import sys; sys.path.insert(0, %r)
        from tarvelo._library import library
        print(library()._name)
        """ % str(PYTHON_DIR),
        TARVELO_LIBRARY=os.environ["TARVELO_LIBRARY"],
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == os.environ["TARVELO_LIBRARY"]


def test_a_wrong_environment_path_is_reported_not_replaced(tmp_path):
    missing = tmp_path / "nowhere" / "libtarvelo.so"
    result = _run_python(
        """
        import sys; sys.path.insert(0, %r)
        import tarvelo
        try:
            tarvelo.Network()
        except tarvelo.LibraryNotFoundError as error:
            print(error)
        """ % str(PYTHON_DIR),
        TARVELO_LIBRARY=str(missing),
    )
    assert result.returncode == 0, result.stderr
    assert str(missing) in result.stdout and "TARVELO_LIBRARY" in result.stdout


def test_a_library_without_the_exports_is_refused(tmp_path):
    libc = ctypes.util.find_library("c")
    result = _run_python(
        """
        import sys; sys.path.insert(0, %r)
        import tarvelo
        try:
            tarvelo.Network()
        except tarvelo.LibraryNotFoundError as error:
            print(error)
        """ % str(PYTHON_DIR),
        TARVELO_LIBRARY=libc,
    )
    assert result.returncode == 0, result.stderr
    assert "does not export NN_" in result.stdout


def test_importing_needs_no_library():
    result = _run_python(
        """
        import sys; sys.path.insert(0, %r)
        import tarvelo
        print(tarvelo.Network.__name__)
        """ % str(PYTHON_DIR),
        TARVELO_LIBRARY="/nonexistent/libtarvelo.so",
    )
    assert result.returncode == 0, result.stderr


def test_the_candidates_are_in_search_order(monkeypatch):
    monkeypatch.setenv("TARVELO_LIBRARY", "/opt/custom/libtarvelo.so")
    candidates = _library.candidate_paths()
    assert candidates == [
        str(PYTHON_DIR / "tarvelo" / "libtarvelo.so"),
        "/opt/custom/libtarvelo.so",
        str(REPOSITORY / "build" / "linux" / "libtarvelo.so"),  # this checkout's build
        "libtarvelo.so",
    ]


def _checkout(root, *, project_file=True, built=True):
    """The package in a checkout's layout: python/tarvelo (beside
    python/pyproject.toml) and build/linux/libtarvelo.so."""
    shutil.copytree(PYTHON_DIR / "tarvelo", root / "python" / "tarvelo",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll"))
    if project_file:
        shutil.copy(PYTHON_DIR / "pyproject.toml", root / "python")
    if built:
        (root / "build" / "linux").mkdir(parents=True)
        shutil.copy(os.environ["TARVELO_LIBRARY"], root / "build" / "linux" / "libtarvelo.so")
    return root


FIND_LIBRARY = """
    import sys; sys.path.insert(0, %r)
    import tarvelo
    try:
        with tarvelo.Network() as net:
            net.add_dense(1, 1, "linear")
        print(tarvelo.library_path())
    except tarvelo.LibraryNotFoundError as error:
        print("not found:", error)
"""


@pytest.mark.parametrize(
    "layout, environment, found",
    [
        ({}, None, "checkout"),
        ({}, "given", "given"),                           # an explicit path still comes first
        ({"built": False}, None, "not found"),
        ({"project_file": False}, None, "not found"),     # not a checkout: site-packages, say
    ],
    ids=["checkout", "variable-first", "not-built", "not-a-checkout"],
)
def test_a_package_in_a_checkout_uses_the_checkouts_build(tmp_path, layout, environment, found):
    root = _checkout(tmp_path / "checkout", **layout)
    given = tmp_path / "elsewhere" / "libtarvelo.so"
    given.parent.mkdir()
    shutil.copy(os.environ["TARVELO_LIBRARY"], given)
    extra = {} if environment is None else {"TARVELO_LIBRARY": str(given)}
    result = _run_python(FIND_LIBRARY % str(root / "python"), **extra)
    assert result.returncode == 0, result.stderr
    expected = {"checkout": str(root / "build" / "linux" / "libtarvelo.so"), "given": str(given)}
    if found == "not found":
        if ctypes.util.find_library("tarvelo"):
            pytest.skip("a Tarvelo library is installed on the system search path")
        assert result.stdout.startswith("not found:") and "build/linux/libtarvelo.so" in result.stdout
    else:
        assert result.stdout.strip() == expected[found]
