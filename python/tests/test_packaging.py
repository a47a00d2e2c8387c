"""The package as users get it: one version number everywhere, wheels that
carry the native library with the right platform tag, and installs into a
fresh virtual environment that work from outside the source tree."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap
import venv
import zipfile
from pathlib import Path

import pytest

import tarvelo
from conftest import PYTHON_DIR, REPOSITORY

sys.path.insert(0, str(REPOSITORY / "tests"))
import check_glibc_baseline  # noqa: E402

LINUX_LIBRARY = Path(os.environ["TARVELO_LIBRARY"]).resolve()
WINDOWS_LIBRARY = REPOSITORY / "build" / "windows" / "bin" / "Tarvelo.dll"
IRIS_EXAMPLE = REPOSITORY / "examples" / "python" / "iris_classifier.py"


def _header_version():
    text = (REPOSITORY / "include" / "tarvelo.h").read_text()
    parts = [re.search(rf"#define TARVELO_VERSION_{part} (\d+)", text).group(1)
             for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


VERSION = _header_version()


def test_the_package_has_the_headers_version():
    assert tarvelo.__version__ == VERSION


def _clean_environment(**extra):
    """The environment of a user who has set nothing up."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "TARVELO_LIBRARY", "TARVELO_BUNDLE_LIBRARY")}
    environment.update(extra)
    return environment


def _run(command, **options):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                            timeout=300, **options)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result


def _copy_package(target):
    shutil.copytree(PYTHON_DIR, target, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "tests", "__pycache__", "*.so", "*.dll"))
    return target


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    """The Linux, Windows and pure wheels, built one after the other from
    one copy of the package, as the build scripts do."""
    if not WINDOWS_LIBRARY.exists():
        pytest.fail(f"{WINDOWS_LIBRARY} is not built: cmake --preset windows && "
                    "cmake --build --preset windows --target tarvelo")
    work = tmp_path_factory.mktemp("wheels")
    source = _copy_package(work / "python")
    built = {}
    for kind, library in [("linux", LINUX_LIBRARY), ("windows", WINDOWS_LIBRARY), ("pure", "")]:
        out = work / kind
        _run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
              "--no-index", "-w", out, source],
             env=_clean_environment(TARVELO_BUNDLE_LIBRARY=str(library)))
        (built[kind],) = out.glob("*.whl")
    return built


def _manylinux_tag(glibc, machine="x86_64"):
    """The tag of a library for `machine` that needs glibc `glibc` (major,
    minor) and nothing else, with manylinux2014's older name at 2.17."""
    tag = "manylinux_{}_{}_{}".format(*glibc, machine)
    return f"{tag}.manylinux2014_{machine}" if glibc == (2, 17) else tag


LINUX_TAG = _manylinux_tag(check_glibc_baseline.X86_64.baseline)

# kind: (platform tag, library file in the package, the file it copies)
WHEEL_CONTENTS = {
    "linux": (LINUX_TAG, "libtarvelo.so", LINUX_LIBRARY),
    "windows": ("win_amd64", "Tarvelo.dll", WINDOWS_LIBRARY),
    "pure": ("any", None, None),
}


@pytest.mark.parametrize("kind", WHEEL_CONTENTS)
def test_a_wheel_carries_its_library_under_its_platform_tag(wheels, kind):
    tag, library, source = WHEEL_CONTENTS[kind]
    path = wheels[kind]
    assert path.name == f"tarvelo-{VERSION}-py3-none-{tag}.whl"
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        metadata = wheel.read(f"tarvelo-{VERSION}.dist-info/METADATA").decode()
        wheel_info = wheel.read(f"tarvelo-{VERSION}.dist-info/WHEEL").decode()
        libraries = [name for name in names if name.endswith((".so", ".dll"))]
        assert libraries == ([] if library is None else [f"tarvelo/{library}"])
        if library is not None:
            assert wheel.read(f"tarvelo/{library}") == source.read_bytes()
    assert re.findall(r"^Tag: (.*)$", wheel_info, re.M) == [f"py3-none-{part}" for part in tag.split(".")]
    assert f"Root-Is-Purelib: {'true' if library is None else 'false'}" in wheel_info
    assert {"tarvelo/py.typed", "tarvelo/__init__.py", "tarvelo/training.py"} <= set(names)
    assert f"Version: {VERSION}" in metadata and "Requires-Dist: numpy" in metadata


def test_the_linux_wheels_library_needs_nothing_newer_than_the_baseline(wheels, tmp_path):
    # The library as the wheel carries it: only glibc, of the baseline or
    # older, every symbol version read by objdump.
    with zipfile.ZipFile(wheels["linux"]) as wheel:
        library = tmp_path / "libtarvelo.so"
        library.write_bytes(wheel.read("tarvelo/libtarvelo.so"))
    assert check_glibc_baseline.check(str(library)) == []


def _setup_module():
    spec = importlib.util.spec_from_file_location("tarvelo_setup", PYTHON_DIR / "setup.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


SYSTEM_CXX_RUNTIME = "#include <string>\nint size() { return static_cast<int>(std::to_string(12345).size()); }\n"
MALLOC_ONLY = "#include <stdlib.h>\nvoid *get(void) { return malloc(4); }\n"

# fixture: (compiler, source, the tag setup.py must give it)
TAGGED_LIBRARIES = {
    # A system's libstdc++ and libgcc_s: allowed by no manylinux tag.
    "system_cxx_runtime": ("c++", SYSTEM_CXX_RUNTIME, "linux_x86_64"),
    # getentropy is glibc 2.25's: the tag names the newest version needed.
    "newer_glibc": ("cc", "#include <unistd.h>\nint fill(char *to) { return getentropy(to, 4); }\n",
                    "manylinux_2_25_x86_64"),
    # Nothing but glibc 2.2.5's malloc: the oldest tag given is 2.17's.
    "old_glibc": ("cc", MALLOC_ONLY, _manylinux_tag((2, 17))),
    # The same for aarch64, with the cross compiler: its oldest tag is 2.28's
    # (and has no older name), although its glibc starts at 2.17.
    "aarch64_system_cxx_runtime": ("aarch64-linux-gnu-g++", SYSTEM_CXX_RUNTIME, "linux_aarch64"),
    # close_range is glibc 2.34's.
    "aarch64_newer_glibc": ("aarch64-linux-gnu-gcc", "#define _GNU_SOURCE\n#include <unistd.h>\n"
                            "int shut(void) { return close_range(3, 9, 0); }\n", "manylinux_2_34_aarch64"),
    "aarch64_old_glibc": ("aarch64-linux-gnu-gcc", MALLOC_ONLY,
                          _manylinux_tag(check_glibc_baseline.AARCH64.baseline, "aarch64")),
}


@pytest.mark.parametrize("fixture", TAGGED_LIBRARIES)
def test_the_linux_tag_is_read_from_the_librarys_requirements(fixture, tmp_path):
    compiler, source, tag = TAGGED_LIBRARIES[fixture]
    path = tmp_path / f"source.{'cpp' if compiler.endswith('++') else 'c'}"
    path.write_text(source)
    library = tmp_path / "libfixture.so"
    _run([compiler, "-shared", "-fPIC", "-O1", path, "-o", library])
    assert _setup_module().platform_tag(str(library)) == tag


def test_the_built_librarys_tag_agrees_with_objdump():
    # setup.py reads the requirements from the library's sections itself;
    # objdump, reading every symbol, finds the same versions and libraries,
    # and both count the same libraries as glibc's.
    setup = _setup_module()
    assert setup.GLIBC_LIBRARIES == check_glibc_baseline.GLIBC_LIBRARIES
    assert setup.ELF_MACHINES == {number: (machine.name, machine.baseline, machine.loader)
                                  for number, machine in check_glibc_baseline.MACHINES.items()}
    libraries, versions = setup.elf_requirements(str(LINUX_LIBRARY))
    assert setup.platform_tag(str(LINUX_LIBRARY)) == LINUX_TAG
    needed = check_glibc_baseline.needed_versions(check_glibc_baseline.objdump("-T", str(LINUX_LIBRARY)))
    assert {version for version, _ in needed} == versions
    assert libraries == check_glibc_baseline.needed_libraries(check_glibc_baseline.objdump("-p", str(LINUX_LIBRARY)))


def test_a_file_that_is_no_library_of_a_known_processor_is_not_bundled(tmp_path):
    source = _copy_package(tmp_path / "python")
    impostor = tmp_path / "libtarvelo.so"
    impostor.write_text("not a library")
    result = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
         "-w", str(tmp_path / "out"), str(source)],
        capture_output=True, text=True, timeout=300,
        env=_clean_environment(TARVELO_BUNDLE_LIBRARY=str(impostor)))
    assert result.returncode != 0
    assert "neither an x86-64 or aarch64 Linux library nor a 64-bit Windows DLL" in result.stdout + result.stderr


def _fresh_venv(path):
    # Debian's NumPy (and scikit-learn for the example) come from the
    # system; no package index is reachable.
    venv.EnvBuilder(system_site_packages=True, with_pip=True).create(path)
    return path / "bin" / "python"


SMOKE_SCRIPT = textwrap.dedent("""
    import copy, pickle, sys
    import numpy as np
    import tarvelo
    print(tarvelo.__file__)
    print(tarvelo.library_path())
    print(tarvelo.__version__)
    X = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=float)
    T = np.array([0.0, 1.0, 1.0, 0.0])
    with tarvelo.Network() as net:
        net.add_dense(2, 6, "tanh")
        net.add_dense(6, 1, "sigmoid")
        history = net.fit(X, T, epochs=3000, learning_rate=0.5)
        twin = pickle.loads(pickle.dumps(copy.deepcopy(net)))
        assert np.array_equal(twin.forward(X), net.forward(X))
        print(np.round(net.forward(X).ravel()).astype(int).tolist(), history.error[-1] < 0.01)
""")


def test_the_linux_wheel_in_a_fresh_venv_trains_from_outside_the_source_tree(wheels, tmp_path):
    python = _fresh_venv(tmp_path / "venv")
    _run([python, "-m", "pip", "install", "--no-index", wheels["linux"]], env=_clean_environment())
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    site = (tmp_path / "venv").resolve()

    result = _run([python, "-c", SMOKE_SCRIPT], cwd=elsewhere, env=_clean_environment())
    package, library, version, outcome = result.stdout.splitlines()
    assert Path(package).resolve().is_relative_to(site)
    assert Path(library).resolve().is_relative_to(site) and Path(library).name == "libtarvelo.so"
    assert version == VERSION
    assert outcome == "[0, 1, 1, 0] True"

    # The command installed with the wheel, finding the library as the
    # package does.
    model = REPOSITORY / "contract" / "model_files" / "v2_input_transform.tarvelo"
    result = _run([tmp_path / "venv" / "bin" / "tarvelo", "info", model], cwd=elsewhere, env=_clean_environment())
    assert "  0: 2 -> 1 tanh" in result.stdout.splitlines()
    (elsewhere / "data.csv").write_text("0.5,-1.25\n")
    result = _run([tmp_path / "venv" / "bin" / "tarvelo", "predict", model, "data.csv"], cwd=elsewhere,
                  env=_clean_environment())
    assert result.stdout == "output.0\n0.0\n"  # the inputs are the shifts: tanh(0 + bias 0)

    example = shutil.copy(IRIS_EXAMPLE, elsewhere)
    result = _run([python, example, "--epochs", "150", "--plot", "curve.png"], cwd=elsewhere,
                  env=_clean_environment())
    assert str(site) in result.stdout  # the installed package's library
    assert "test accuracy" in result.stdout
    assert (elsewhere / "curve.png").read_bytes()[:4] == b"\x89PNG"


def test_pip_install_of_the_checkout_bundles_the_built_library(tmp_path):
    # A checkout's layout: python/ beside build/linux/libtarvelo.so.
    checkout = tmp_path / "checkout"
    _copy_package(checkout / "python")
    (checkout / "build" / "linux").mkdir(parents=True)
    shutil.copy(LINUX_LIBRARY, checkout / "build" / "linux" / "libtarvelo.so")
    python = _fresh_venv(tmp_path / "venv")
    _run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
          checkout / "python"], env=_clean_environment())
    result = _run([python, "-c", "import tarvelo; print(tarvelo.library_path())"],
                  cwd=tmp_path, env=_clean_environment())
    library = Path(result.stdout.strip()).resolve()
    assert library.is_relative_to((tmp_path / "venv").resolve())
    assert library.read_bytes() == LINUX_LIBRARY.read_bytes()


def test_an_editable_install_uses_the_checkouts_built_library(tmp_path):
    # Nothing is copied into the package: the checkout's build output is
    # found where it is, so a rebuild takes effect without reinstalling.
    checkout = tmp_path / "checkout"
    _copy_package(checkout / "python")
    (checkout / "build" / "linux").mkdir(parents=True)
    shutil.copy(LINUX_LIBRARY, checkout / "build" / "linux" / "libtarvelo.so")
    python = _fresh_venv(tmp_path / "venv")
    _run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "-e",
          checkout / "python"], env=_clean_environment())
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    result = _run([python, "-c", SMOKE_SCRIPT], cwd=elsewhere, env=_clean_environment())
    package, library, version, outcome = result.stdout.splitlines()
    assert Path(package) == checkout / "python" / "tarvelo" / "__init__.py"
    assert Path(library) == checkout / "build" / "linux" / "libtarvelo.so"
    assert version == VERSION and outcome == "[0, 1, 1, 0] True"
    assert sorted(path.name for path in (checkout / "python" / "tarvelo").glob("*.so")) == []


def test_every_public_name_has_a_docstring():
    undocumented = []
    for name in tarvelo.__all__:
        value = getattr(tarvelo, name)
        if isinstance(value, (str, tarvelo.Activation)):
            continue  # __version__ and the activation constants
        if not (value.__doc__ or "").strip():
            undocumented.append(name)
        if isinstance(value, type) and value.__module__.startswith("tarvelo"):
            for member, attribute in vars(value).items():
                if member.startswith("_") or not callable(attribute) and not isinstance(attribute, property):
                    continue
                if not (getattr(attribute, "__doc__", "") or "").strip():
                    undocumented.append(f"{name}.{member}")
    assert undocumented == []
    assert "SIGMOID" in tarvelo.Activation.__doc__ and "bipolar_sigmoid" in tarvelo.Activation.__doc__
