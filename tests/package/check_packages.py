#!/usr/bin/env python3
"""Checks the release packages that scripts/package.sh writes, as a host
author gets them: each holds exactly the expected entries, its libraries
are the built ones byte for byte, for the processor its name gives, its
copies of the sources are current, and what it ships works (the commands
README.md gives for each unpacked archive: the shipped examples and demo
built with CMake, hosts of the shared and the static library built with
pkg-config, run natively or, from the zip, under wine, or from the aarch64
tarball cross-compiled and run under qemu-aarch64, where the demo trains
the same weights as on x86-64; an MSVC-style and a MinGW host of the zip;
the nupkg's assembly as Mono loads it, and a Mono program that finds the
native library in the nupkg's layout), and every package carries the
version of include/tarvelo.h. Optionally, the Python wheels: their
platform tags, the library each carries, its glibc baseline, the license,
and the aarch64 wheel training under an aarch64 Python run by qemu-aarch64.

    check_packages.py PACKAGE_DIR [--linux-build DIR] [--windows-build DIR] [--aarch64-build DIR]
                      [--wheels DIR]
    check_packages.py --runtimes-layout Tarvelo.Net.dll libtarvelo.so   (the layout check alone)
"""

import argparse
import glob
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import uuid
import zipfile
import xml.etree.ElementTree as ElementTree

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import check_glibc_baseline  # noqa: E402
FRAMEWORK = "net472"  # the folder package.sh files the managed assembly under
QEMU = os.path.join(ROOT, "scripts", "qemu-aarch64-run.sh")
# The ELF e_machine of each processor a Linux tarball is named after.
ELF_MACHINES = {machine.name: number for number, machine in check_glibc_baseline.MACHINES.items()}
FINGERPRINT = re.compile(r"^Fingerprint of the trained weights.*: ([0-9a-f]{16})\r?$", re.M)


def run(*command, **options):
    """Runs a command; its output when it succeeds, an AssertionError with
    the output when it fails."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
    output = result.stdout.decode(errors="replace")
    assert result.returncode == 0, f"{' '.join(map(str, command))} failed ({result.returncode}):\n{output}"
    return output


def tool(name):
    """The tool on PATH, or Debian's newest versioned one (llvm-pdbutil-14)."""
    found = shutil.which(name) or max(glob.glob(f"/usr/bin/{name}-[0-9]*"), default=None)
    assert found, f"{name} is not installed"
    return found


def read(path):
    with open(path, "rb") as file:
        return file.read()


def version():
    """The version as CMake reads it from include/tarvelo.h."""
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "version.cmake")
        with open(script, "w") as file:
            file.write(f'include("{ROOT}/cmake/version.cmake")\nmessage("${{TARVELO_VERSION}}")\n')
        return run("cmake", "-P", script).strip()


def def_names():
    lines = read(os.path.join(ROOT, "Tarvelo.def")).decode().splitlines()
    names = [line.strip() for line in lines[lines.index("EXPORTS") + 1:] if line.strip()]
    assert len(names) == 16, names
    return set(names)


def sources(pattern):
    """{path in a package: path in the source tree} for the files matching."""
    return {os.path.relpath(path, ROOT): path for path in glob.glob(os.path.join(ROOT, pattern))}


def shared_files():
    """What both archives copy from the source tree, by package path."""
    shared = {"LICENSE": os.path.join(ROOT, "LICENSE"), "README.md": os.path.join(ROOT, "README.md"),
              "examples/CMakeLists.txt": os.path.join(ROOT, "examples", "packaged", "CMakeLists.txt")}
    for pattern in ["include/*.h", "examples/c/*.c", "examples/cpp/*.cpp", "examples/csharp/*.cs",
                    "demo/demo_host.c", "csharp/Tarvelo/*.cs", "csharp/README.md", "docs/*.md", "docs/*.png"]:
        shared.update(sources(pattern))
    return shared


def readme_commands(folder):
    """The shell commands README.md gives for the unpacked archive folder
    `folder` (its name with VERSION): the sh block after the paragraph that
    names it."""
    text = read(os.path.join(ROOT, "README.md")).decode()
    match = re.search(rf"In the unpacked `{re.escape(folder)}` folder,.*?```sh\n(.*?)```", text, re.S)
    assert match, f"README.md gives no commands for the unpacked {folder}"
    return match.group(1)


def manylinux_tag(machine):
    """The wheel tag of a library that needs glibc of `machine`'s baseline
    and nothing else, with manylinux2014's older name at 2.17."""
    tag = "manylinux_{}_{}_{}".format(*machine.baseline, machine.name)
    return f"{tag}.manylinux2014_{machine.name}" if machine.baseline == (2, 17) else tag


CMAKE_PACKAGE = {"lib/cmake/Tarvelo/TarveloConfig.cmake", "lib/cmake/Tarvelo/TarveloConfigVersion.cmake",
                 "lib/cmake/Tarvelo/TarveloTargets.cmake", "lib/cmake/Tarvelo/TarveloTargets-release.cmake",
                 "lib/pkgconfig/tarvelo.pc", "lib/pkgconfig/tarvelo-static.pc"}


def built(build, name):
    """The one file called `name` in the build directory (or a directory in it)."""
    found = glob.glob(os.path.join(build, name)) + glob.glob(os.path.join(build, "*", name))
    assert len(found) == 1, f"{name}: expected one in {build}, found {found}"
    return found[0]


def text_files(files):
    for name, data in files.items():
        try:
            yield name, data.decode("utf-8")
        except UnicodeDecodeError:
            pass


class PeFile:
    """The parts of a PE image the checks read: sections, exports, and the
    CodeView record that names the image's PDB."""

    def __init__(self, data):
        self.data = data
        offset = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[offset:offset + 4] == b"PE\0\0", "not a PE image"
        self.machine, sections, _, _, _, optional_size = struct.unpack_from("<HHIIIH", data, offset + 4)
        optional = offset + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (96 if self.magic == 0x10B else 112)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(sections):
            header = optional + optional_size + 40 * i
            name = data[header:header + 8].rstrip(b"\0").decode()
            size, address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, header + 8)
            self.sections.append((name, address, max(size, raw_size), raw_pointer))

    def offset(self, rva):
        for _, address, size, raw_pointer in self.sections:
            if address <= rva < address + size:
                return rva - address + raw_pointer
        raise AssertionError(f"RVA {rva:#x} is in no section")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode()

    def exports(self):
        rva, _ = self.directories[0]
        start = self.offset(rva)
        count, names, functions, names_rva, ordinals_rva = struct.unpack_from("<IIIII", self.data, start + 20)
        result = {}
        for i in range(names):
            name = self.string(struct.unpack_from("<I", self.data, self.offset(names_rva) + 4 * i)[0])
            ordinal = struct.unpack_from("<H", self.data, self.offset(ordinals_rva) + 2 * i)[0]
            result[name] = struct.unpack_from("<I", self.data, self.offset(functions) + 4 * ordinal)[0]
        return result

    def codeview(self):
        """(GUID, age, PDB file name) of the debug directory's RSDS record."""
        rva, size = self.directories[6]
        assert size, "no debug directory"
        for entry in range(size // 28):
            kind, length, _, pointer = struct.unpack_from("<IIII", self.data, self.offset(rva) + 28 * entry + 12)
            if kind == 2 and self.data[pointer:pointer + 4] == b"RSDS":
                guid = uuid.UUID(bytes_le=self.data[pointer + 4:pointer + 20])
                age = struct.unpack_from("<I", self.data, pointer + 20)[0]
                name = self.data[pointer + 24:pointer + length].split(b"\0")[0].decode()
                return guid, age, name
        raise AssertionError("no CodeView record in the debug directory")


def archive_members(path):
    """The member contents of an ar archive, and its symbol table (the first
    linker member's names). The checks read members by content, so the long
    names member ("//") is passed over."""
    data = read(path)
    assert data[:8] == b"!<arch>\n", f"{path} is not an ar archive"
    members, symbols, position = [], [], 8
    while position < len(data):
        name = data[position:position + 16].decode().strip()
        size = int(data[position + 48:position + 58].decode())
        body = data[position + 60:position + 60 + size]
        position += 60 + size + (size & 1)
        if name == "/" and not symbols:
            count = struct.unpack_from(">I", body, 0)[0]
            symbols = body[4 + 4 * count:].split(b"\0")[:count]
        elif name not in ("/", "//"):
            members.append(body)
    return members, {symbol.decode() for symbol in symbols}


def short_imports(members):
    """(symbol, DLL, machine, type) of each short import object of an
    import library (the form MSVC's lib.exe writes)."""
    imports = []
    for body in members:
        signature_1, signature_2, _, machine = struct.unpack_from("<HHHH", body, 0)
        if signature_1 == 0 and signature_2 == 0xFFFF:
            kind = struct.unpack_from("<H", body, 18)[0] & 3
            symbol, dll = body[20:].split(b"\0")[:2]
            imports.append((symbol.decode(), dll.decode(), machine, kind))
    return imports


def runtimes_layout_host(assembly, library, scratch, arm64_library=None):
    """A C# program with a NuGet package's layout beside it (the wrapper
    next to it, the native library in runtimes/linux-x64/native, and in
    runtimes/linux-arm64/native the aarch64 one, or a file that is no
    library at all) finds the x86-64 library under Mono with nothing on
    LD_LIBRARY_PATH, from another working directory, and trains; without
    it, the exception names the file and every folder searched, and never
    the other processor's folder."""
    app = os.path.join(scratch, "nupkg app")  # a space on the way, as in many Windows paths
    native = os.path.join(app, "runtimes", "linux-x64", "native")
    arm64 = os.path.join(app, "runtimes", "linux-arm64", "native")
    os.makedirs(native)
    os.makedirs(arm64)
    shutil.copy(assembly, app)
    shutil.copy(library, os.path.join(native, "libtarvelo.so"))
    if arm64_library:
        shutil.copy(arm64_library, os.path.join(arm64, "libtarvelo.so"))
    else:
        with open(os.path.join(arm64, "libtarvelo.so"), "wb") as file:
            file.write(b"not a library: an x86-64 process must not look here\n")
    program = os.path.join(app, "Host.exe")
    run("mcs", "-nologo", "-r:" + os.path.join(app, "Tarvelo.Net.dll"), "-out:" + program,
        os.path.join(HERE, "runtimes_host.cs"))
    environment = {name: value for name, value in os.environ.items() if name != "LD_LIBRARY_PATH"}
    output = run("mono", program, env=environment, cwd=scratch)
    assert f"loaded {os.path.join(native, 'libtarvelo.so')}\n" in output, output
    assert "trained down" in output, output

    os.remove(os.path.join(native, "libtarvelo.so"))
    result = subprocess.run(["mono", program], env=environment, cwd=scratch,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = result.stdout.decode(errors="replace")
    assert result.returncode == 3, f"exit {result.returncode}:\n{output}"
    expected = (f"DllNotFoundException: Tarvelo's native library libtarvelo.so was not found; "
                f"searched {app}, {native}, the system's library search path (LD_LIBRARY_PATH")
    assert output.startswith(expected), output
    assert "linux-arm64" not in output, output


class Checks:
    def __init__(self, args):
        self.args = args
        self.version = version()
        self.major = self.version.split(".")[0]
        self.out = os.path.abspath(args.packages)
        self.linux_build = os.path.abspath(args.linux_build)
        self.windows_build = os.path.abspath(args.windows_build)
        self.aarch64_build = os.path.abspath(args.aarch64_build)
        self.exports = def_names()
        self.linux_name = f"tarvelo-{self.version}-linux-x86_64"
        self.aarch64_name = f"tarvelo-{self.version}-linux-aarch64"
        self.windows_name = f"tarvelo-{self.version}-win64"
        self.tarball = os.path.join(self.out, self.linux_name + ".tar.gz")
        self.aarch64_tarball = os.path.join(self.out, self.aarch64_name + ".tar.gz")
        # arch: (tarball, its folder, the build it packs)
        self.tarballs = {"x86_64": (self.tarball, self.linux_name, self.linux_build),
                         "aarch64": (self.aarch64_tarball, self.aarch64_name, self.aarch64_build)}
        self.fingerprints = {}  # arch: the demo's, from the tarball's library
        self.zip = os.path.join(self.out, self.windows_name + ".zip")
        self.nupkg = os.path.join(self.out, f"Tarvelo.{self.version}.nupkg")
        self.scratch = tempfile.mkdtemp(prefix="tarvelo-package-check-")

    # --- the tarball ---------------------------------------------------

    def tarball_entries(self, arch="x86_64"):
        """Exactly the install tree plus the shared files, the links in
        place, sorted, owned by root, one date."""
        path, prefix, _ = self.tarballs[arch]
        library = f"lib/libtarvelo.so.{self.version}"
        files = set(shared_files()) | CMAKE_PACKAGE | {library, "lib/libtarvelo.a", "share/doc/Tarvelo/LICENSE"}
        links = {f"lib/libtarvelo.so.{self.major}": f"libtarvelo.so.{self.version}",
                 "lib/libtarvelo.so": f"libtarvelo.so.{self.major}"}
        directories = {""} | {os.path.dirname(name) for name in files | set(links)}
        for name in list(directories):
            while name:
                name = os.path.dirname(name)
                directories.add(name)
        with tarfile.open(path) as tar:
            members = tar.getmembers()
        names = [member.name for member in members]
        assert names == sorted(names), "entries not sorted"
        wrong = [name for name in names if name != prefix and not name.startswith(prefix + "/")]
        assert not wrong, f"outside {prefix}/: {wrong}"
        actual = {member.name[len(prefix) + 1:]: member for member in members}
        expected = files | set(links) | directories
        assert set(actual) == expected, \
            f"missing {sorted(expected - set(actual))}, unexpected {sorted(set(actual) - expected)}"
        for name, target in links.items():
            assert actual[name].issym() and actual[name].linkname == target, f"{name} is not a link to {target}"
        for name in files:
            assert actual[name].isfile(), f"{name} is not a file"
        assert {(m.uid, m.gid, m.uname, m.gname) for m in members} == {(0, 0, "", "")}, "owners differ"
        assert len({m.mtime for m in members}) == 1, "entries carry different dates"

    def tarball_contents(self, arch="x86_64"):
        """The libraries are the built ones, for the processor the tarball
        is named after; every copied file is the source's."""
        files = self.tar_files(arch)
        build = self.tarballs[arch][2]
        library = f"lib/libtarvelo.so.{self.version}"
        assert files[library] == read(built(build, f"libtarvelo.so.{self.version}")), \
            f"{library} is not the built library"
        assert files["lib/libtarvelo.a"] == read(built(build, "libtarvelo.a")), \
            "lib/libtarvelo.a is not the built static library"
        archive = os.path.join(self.scratch, f"libtarvelo-{arch}.a")
        with open(archive, "wb") as file:
            file.write(files["lib/libtarvelo.a"])
        objects = [member for member in archive_members(archive)[0] if member[:4] == b"\x7fELF"]
        assert objects, "lib/libtarvelo.a holds no ELF object"
        for name, data in [(library, files[library])] + [("an object of lib/libtarvelo.a", body) for body in objects]:
            machine = struct.unpack_from("<H", data, 18)[0]
            assert machine == ELF_MACHINES[arch], f"{name} is for ELF machine {machine}, not {arch}"
        self.same_as_sources(files)
        assert files["share/doc/Tarvelo/LICENSE"] == read(os.path.join(ROOT, "LICENSE"))
        self.no_build_paths(files)

    def tarball_glibc_baseline(self, arch="x86_64"):
        """The tarball's library (the nupkg's is the x86-64 one) needs only
        glibc, of its processor's baseline or older, and no C++ runtime of
        the system's."""
        library = os.path.join(self.scratch, arch, f"libtarvelo.so.{self.version}")
        os.makedirs(os.path.dirname(library), exist_ok=True)
        with open(library, "wb") as file:
            file.write(self.tar_files(arch)[f"lib/libtarvelo.so.{self.version}"])
        assert check_glibc_baseline.machine_of(library).name == arch
        offences = check_glibc_baseline.check(library)
        assert not offences, "\n".join(offences)

    def tarball_hosts(self):
        """The commands README.md gives for the unpacked tarball build the
        examples and the demo with CMake, and hosts of the shared and the
        static library with pkg-config, and each runs: started as written
        there, with no LD_LIBRARY_PATH."""
        unpacked = os.path.join(self.scratch, "tarball")
        os.makedirs(unpacked)
        run("tar", "-xzf", self.tarball, "-C", unpacked)
        output = self.follow_readme("tarvelo-VERSION-linux-x86_64", os.path.join(unpacked, self.linux_name))
        self.fingerprints["x86_64"] = FINGERPRINT.search(output).group(1)

    def aarch64_tarball_hosts(self):
        """From the unpacked aarch64 tarball, the examples and the demo
        cross-compiled with CMake (the source tree's toolchain file) and
        hosts of the shared and the static library with pkg-config, each
        run under qemu-aarch64 as README.md says; the demo trains the
        same weights, bit for bit, as the x86-64 tarball's library."""
        unpacked = os.path.join(self.scratch, "aarch64-tarball")
        os.makedirs(unpacked)
        run("tar", "-xzf", self.aarch64_tarball, "-C", unpacked)
        output = self.run_hosts(readme_commands("tarvelo-VERSION-linux-aarch64"),
                                os.path.join(unpacked, self.aarch64_name),
                                AARCH64_TOOLCHAIN=os.path.join(ROOT, "cmake", "aarch64-linux-gnu.cmake"))
        expected = self.fingerprints.get("x86_64") or self.x86_64_fingerprint()
        assert FINGERPRINT.search(output).group(1) == expected, \
            f"the aarch64 demo's fingerprint differs from x86-64's {expected}:\n{output}"

    def x86_64_fingerprint(self):
        """The demo's fingerprint with the x86-64 tarball's library, when
        its own check did not get that far."""
        unpacked = os.path.join(self.scratch, "x86_64-demo")
        os.makedirs(unpacked)
        run("tar", "-xzf", self.tarball, "-C", unpacked)
        folder = os.path.join(unpacked, self.linux_name)
        run("cc", "-O1", "-Iinclude", "demo/demo_host.c", "-o", "demo_host", "-ldl", "-lm", cwd=folder)
        return FINGERPRINT.search(run("./demo_host", "lib/libtarvelo.so", "demo.tarvelo", cwd=folder)).group(1)

    # --- the zip -------------------------------------------------------

    def zip_entries(self):
        """Exactly the DLL with its debug files, both import libraries, the
        .def and the shared files; sorted, one date."""
        expected = set(shared_files()) | CMAKE_PACKAGE | {
            "bin/Tarvelo.dll", "bin/Tarvelo.dll.debug", "bin/Tarvelo.pdb",
            "lib/Tarvelo.lib", "lib/libTarvelo.dll.a", "lib/libTarvelo.a", "lib/Tarvelo.def"}
        self.check_zip_layout(self.zip, {f"{self.windows_name}/{name}" for name in expected})

    def zip_contents(self):
        """The DLL and its debug files are the built ones, the MinGW import
        library too; every copied file is the source's."""
        files = self.zip_files()
        for name in ["Tarvelo.dll", "Tarvelo.dll.debug", "Tarvelo.pdb"]:
            assert files[f"bin/{name}"] == read(built(self.windows_build, name)), f"bin/{name} is not the built one"
        assert files["lib/libTarvelo.dll.a"] == read(built(self.windows_build, "libTarvelo.dll.a"))
        assert files["lib/libTarvelo.a"] == read(built(self.windows_build, "libTarvelo.a"))
        assert files["lib/Tarvelo.def"] == read(os.path.join(ROOT, "Tarvelo.def"))
        self.same_as_sources(files)
        self.no_build_paths(files)

    def import_library(self):
        """Tarvelo.lib is an MSVC import library of Tarvelo.dll for x86-64:
        one code import of each export, named plain and __imp_."""
        path = os.path.join(self.unpacked_zip(), "lib", "Tarvelo.lib")
        members, symbols = archive_members(path)
        imports = short_imports(members)
        assert sorted(symbol for symbol, _, _, _ in imports) == sorted(self.exports), \
            f"imports {sorted(symbol for symbol, _, _, _ in imports)}"
        for symbol, dll, machine, kind in imports:
            assert (dll, machine, kind) == ("Tarvelo.dll", 0x8664, 0), f"{symbol}: {dll}, {machine:#x}, type {kind}"
        missing = {name for export in self.exports for name in (export, "__imp_" + export)} - symbols
        assert not missing, f"symbol table lacks {sorted(missing)}"

    def pdb(self):
        """Tarvelo.pdb is the one the DLL names (GUID and age), with a public
        symbol at each export's address."""
        files = self.zip_files()
        image = PeFile(files["bin/Tarvelo.dll"])
        guid, age, name = image.codeview()
        assert name == "Tarvelo.pdb", f"the DLL names {name}"
        pdb = os.path.join(self.unpacked_zip(), "bin", "Tarvelo.pdb")
        summary = run(tool("llvm-pdbutil"), "dump", "-summary", pdb)
        assert f"GUID: {{{str(guid).upper()}}}" in summary, f"the DLL wants GUID {guid}:\n{summary}"
        assert re.search(rf"^\s*Age: {age}$", summary, re.M), f"the DLL wants age {age}:\n{summary}"
        publics = run(tool("llvm-pdbutil"), "dump", "-publics", pdb)
        found = dict(re.findall(r"S_PUB32 \[size = \d+\] `(\w+)`\s+flags = function, addr = (\d+:\d+)", publics))
        for export, rva in image.exports().items():
            assert export in found, f"no public symbol {export}"
            segment, offset = map(int, found[export].split(":"))
            assert image.sections[segment - 1][1] + offset == rva, f"{export} at {found[export]}, exported at {rva:#x}"

    def pdb_in_dbghelp(self):
        """The Windows debuggers' symbol engine (dbghelp, wine's here) takes
        the PDB for the DLL and finds each export in it at its address."""
        bin_dir = os.path.join(self.unpacked_zip(), "bin")
        program = os.path.join(self.scratch, "pdb_symbols.exe")
        run("x86_64-w64-mingw32-gcc", "-O1", os.path.join(HERE, "pdb_symbols.c"), "-o", program, "-ldbghelp")
        exports = PeFile(read(os.path.join(bin_dir, "Tarvelo.dll"))).exports()
        lines = run(os.path.join(ROOT, "scripts", "wine-run.sh"), program, "Tarvelo.dll", *sorted(exports),
                    cwd=bin_dir).replace("\r", "").splitlines()
        assert lines[0] == "type 3 Tarvelo.pdb", f"dbghelp did not take the PDB: {lines[0]}"
        found = dict(line.split() for line in lines[1:])
        assert found == {name: hex(rva) for name, rva in exports.items()}, found

    def zip_hosts(self):
        """Hosts built from the zip alone run under wine: an MSVC-style one
        (clang for the msvc target, lld-link, Tarvelo.lib) and a MinGW one
        (libTarvelo.dll.a)."""
        unpacked = self.unpacked_zip()
        include, lib, bin_dir = (os.path.join(unpacked, part) for part in ("include", "lib", "bin"))
        work = os.path.join(self.scratch, "zip-hosts")
        os.makedirs(work)
        source = os.path.join(HERE, "windows_host.c")
        with open(os.path.join(work, "kernel32.def"), "w") as file:
            file.write("LIBRARY KERNEL32.dll\nEXPORTS\n    ExitProcess\n")
        run(tool("llvm-dlltool"), "-m", "i386:x86-64", "-d", os.path.join(work, "kernel32.def"),
            "-l", os.path.join(work, "kernel32.lib"))
        run(tool("clang"), "--target=x86_64-pc-windows-msvc", "-ffreestanding", "-O1", "-DNO_CRT",
            "-I", include, "-c", source, "-o", os.path.join(work, "host.obj"))
        hosts = {"msvc_host.exe": [tool("lld-link"), "/nologo", "/entry:start", "/subsystem:console",
                                   "/nodefaultlib", f"/out:{os.path.join(bin_dir, 'msvc_host.exe')}",
                                   os.path.join(work, "host.obj"), os.path.join(lib, "Tarvelo.lib"),
                                   os.path.join(work, "kernel32.lib")],
                 "mingw_host.exe": ["x86_64-w64-mingw32-gcc", "-O1", "-I", include, source,
                                    os.path.join(lib, "libTarvelo.dll.a"),
                                    "-o", os.path.join(bin_dir, "mingw_host.exe")]}
        for host, command in hosts.items():
            run(*command)
            run(os.path.join(ROOT, "scripts", "wine-run.sh"), host, cwd=bin_dir)

    def zip_readme_hosts(self):
        """The commands README.md gives for the unpacked zip build the
        examples and the demo with mingw-w64 through the zip's CMake
        package, and hosts of the DLL and the static library through its
        pkg-config files, and each runs under wine."""
        unpacked = os.path.join(self.scratch, "zip-readme")
        with zipfile.ZipFile(self.zip) as package:
            package.extractall(unpacked)
        self.follow_readme("tarvelo-VERSION-win64", os.path.join(unpacked, self.windows_name),
                           MINGW_TOOLCHAIN=os.path.join(ROOT, "cmake", "mingw-w64-x86_64.cmake"))

    # --- the nupkg -----------------------------------------------------

    def nupkg_entries(self):
        """Exactly the manifest, the packaging parts, the wrapper, both
        native libraries, the license and the README; one date."""
        self.check_zip_layout(self.nupkg, {
            "Tarvelo.nuspec", "[Content_Types].xml", "_rels/.rels", "LICENSE", "README.md",
            f"lib/{FRAMEWORK}/Tarvelo.Net.dll", "runtimes/win-x64/native/Tarvelo.dll",
            "runtimes/linux-x64/native/libtarvelo.so", "runtimes/linux-arm64/native/libtarvelo.so"}, sort=False)

    def nupkg_manifest(self):
        """The nuspec's metadata, a content type for every part, and the
        relationship to the manifest."""
        with zipfile.ZipFile(self.nupkg) as package:
            parts = {name: package.read(name) for name in package.namelist()}
        space = {"n": "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd"}
        metadata = ElementTree.fromstring(parts["Tarvelo.nuspec"]).find("n:metadata", space)
        assert metadata is not None, "the nuspec has no metadata in NuGet's namespace"
        field = {child.tag.split("}")[1]: child for child in metadata}
        assert field["id"].text == "Tarvelo" and field["version"].text == self.version
        assert field["authors"].text == "The Tarvelo developers"
        assert (field["license"].get("type"), field["license"].text) == ("expression", "MIT")
        assert field["description"].text and len(field["description"].text) > 20
        assert field["readme"].text in parts, "the nuspec's readme is not in the package"

        types = ElementTree.fromstring(parts["[Content_Types].xml"])
        space = "{http://schemas.openxmlformats.org/package/2006/content-types}"
        defaults = {item.get("Extension").lower() for item in types.iter(space + "Default")}
        overrides = {item.get("PartName").lower() for item in types.iter(space + "Override")}
        for name in parts:
            if name == "[Content_Types].xml":
                continue
            extension = name.rsplit("/", 1)[-1].rpartition(".")[2].lower() if "." in name.rsplit("/", 1)[-1] else None
            assert extension in defaults or "/" + name.lower() in overrides, f"{name} has no content type"

        space = "{http://schemas.openxmlformats.org/package/2006/relationships}"
        targets = [(item.get("Type"), item.get("Target")) for item in
                   ElementTree.fromstring(parts["_rels/.rels"]).iter(space + "Relationship")]
        assert targets == [("http://schemas.microsoft.com/packaging/2010/07/manifest", "/Tarvelo.nuspec")], targets

    def nupkg_contents(self):
        """The native libraries are the built ones, each Linux one for the
        processor its folder names; the license and README the source's."""
        expected = {"runtimes/win-x64/native/Tarvelo.dll": built(self.windows_build, "Tarvelo.dll"),
                    "runtimes/linux-x64/native/libtarvelo.so": built(self.linux_build, f"libtarvelo.so.{self.version}"),
                    "runtimes/linux-arm64/native/libtarvelo.so":
                        built(self.aarch64_build, f"libtarvelo.so.{self.version}"),
                    "LICENSE": os.path.join(ROOT, "LICENSE"), "README.md": os.path.join(ROOT, "README.md")}
        with zipfile.ZipFile(self.nupkg) as package:
            differ = [name for name, source in expected.items() if package.read(name) != read(source)]
            folder = os.path.join(self.scratch, "nupkg-machines")
            for rid, machine in (("linux-x64", check_glibc_baseline.X86_64),
                                 ("linux-arm64", check_glibc_baseline.AARCH64)):
                library = package.extract(f"runtimes/{rid}/native/libtarvelo.so", folder)
                assert check_glibc_baseline.machine_of(library) == machine, \
                    f"runtimes/{rid}/native/libtarvelo.so is for {check_glibc_baseline.machine_of(library).name}"
        assert not differ, f"not the same as the build's or the source tree's: {differ}"

    def managed_assembly(self):
        """Tarvelo.Net.dll is a .NET assembly of the package's version that
        Mono loads, and its P/Invokes reach exports of the .def through a
        name .NET resolves to the library shipped for each runtime."""
        work = os.path.join(self.scratch, "assembly")
        os.makedirs(work)
        with zipfile.ZipFile(self.nupkg) as package:
            package.extract(f"lib/{FRAMEWORK}/Tarvelo.Net.dll", work)
        assembly = os.path.join(work, "lib", FRAMEWORK, "Tarvelo.Net.dll")
        image = PeFile(read(assembly))
        assert image.directories[14][1] > 0, "no CLI header: not a .NET assembly"
        run("mcs", "-out:" + os.path.join(work, "facts.exe"), os.path.join(HERE, "assembly_facts.cs"))
        facts = run("mono", os.path.join(work, "facts.exe"), assembly).splitlines()
        assert "name Tarvelo.Net" in facts, facts
        assert f"version {self.version}.0" in facts, facts
        imports = [line.split()[1:] for line in facts if line.startswith("import ")]
        assert imports, "the wrapper declares no P/Invoke"
        # The system's calls: the model file's (stat, MoveFileExW; and, for
        # saves, readlink, realpath and free to write through links,
        # getrlimit for the file size limit) and the library loader's
        # (LoadLibraryW, dlopen, Mono's dllmap); everything else goes to the
        # library.
        system = {"kernel32": {"LoadLibraryW"}, "kernel32.dll": {"MoveFileExW"},
                  "__Internal": {"mono_dllmap_insert"}, "libdl.so.2": {"dlopen", "dlerror"},
                  "libc.so.6": {"stat", "__xstat", "readlink", "realpath", "free", "getrlimit", "dlopen",
                                "dlerror"}}
        reached = set()
        for library, entry in imports:
            if library in system:
                assert entry in system[library], f"{library} {entry}: not a call of the library loader"
                continue
            # The file names .NET tries for a DllImport name: NAME and NAME.dll
            # on Windows, whose file names ignore case; on Linux NAME.so,
            # libNAME.so, NAME and libNAME, exactly.
            windows = {library.lower(), library.lower() + ".dll"}
            linux = {library + ".so", "lib" + library + ".so", library, "lib" + library}
            assert "tarvelo.dll" in windows, f"{entry} imports {library}, which does not find Tarvelo.dll"
            assert "libtarvelo.so" in linux, f"{entry} imports {library}, which does not find libtarvelo.so"
            assert entry in self.exports, f"{entry} is not an export"
            reached.add(entry)
        assert reached == self.exports, f"no P/Invoke of {sorted(self.exports - reached)}"

    def nupkg_layout_host(self):
        """The nupkg's wrapper and Linux library, unpacked as a program's
        folder gets them, work under Mono (runtimes_layout_host)."""
        unpacked = os.path.join(self.scratch, "nupkg")
        with zipfile.ZipFile(self.nupkg) as package:
            package.extractall(unpacked)
        runtimes_layout_host(os.path.join(unpacked, "lib", FRAMEWORK, "Tarvelo.Net.dll"),
                             os.path.join(unpacked, "runtimes", "linux-x64", "native", "libtarvelo.so"),
                             self.scratch,
                             os.path.join(unpacked, "runtimes", "linux-arm64", "native", "libtarvelo.so"))

    # --- all packages -----------------------------------------------

    def versions_agree(self):
        """Every package's version is the one include/tarvelo.h defines:
        the CMake package's, both pkg-config files', the SONAME's, the
        nuspec's, the wheels' names."""
        header = read(os.path.join(ROOT, "include", "tarvelo.h")).decode()
        expected = ".".join(re.search(rf"^#define TARVELO_VERSION_{part} +(\d+)$", header, re.M).group(1)
                            for part in ("MAJOR", "MINOR", "PATCH"))
        assert self.version == expected, f"cmake/version.cmake reads {self.version}, tarvelo.h says {expected}"
        for label, files in (("tarball", self.tar_files()), ("aarch64 tarball", self.tar_files("aarch64")),
                             ("zip", self.zip_files())):
            config = files["lib/cmake/Tarvelo/TarveloConfigVersion.cmake"].decode()
            assert f'set(PACKAGE_VERSION "{expected}")' in config, f"{label}: the CMake package's version differs"
            for pc in ("tarvelo.pc", "tarvelo-static.pc"):
                fields = dict(re.findall(r"^(\w+): (.*)$", files[f"lib/pkgconfig/{pc}"].decode(), re.M))
                assert fields.get("Version") == expected, f"{label}: {pc} says {fields.get('Version')}"
        with zipfile.ZipFile(self.nupkg) as package:
            nuspec = package.read("Tarvelo.nuspec").decode()
        assert f"<version>{expected}</version>" in nuspec, "the nuspec's version differs"
        if self.args.wheels:
            names = [os.path.basename(path) for path in glob.glob(os.path.join(self.args.wheels, "*.whl"))]
            assert names and all(name.startswith(f"tarvelo-{expected}-") for name in names), names

    def checksums(self):
        """SHA256SUMS lists the four packages with their digests."""
        lines = read(os.path.join(self.out, "SHA256SUMS")).decode().splitlines()
        listed = dict(reversed(line.split("  ", 1)) for line in lines)
        packages = (self.tarball, self.aarch64_tarball, self.zip, self.nupkg)
        for path in packages:
            name = os.path.basename(path)
            assert listed.get(name) == hashlib.sha256(read(path)).hexdigest(), f"{name}: wrong or no digest"
        assert len(listed) == len(packages), listed

    def wheels(self):
        """Every wheel carries the project's license in its .dist-info."""
        wheels = sorted(glob.glob(os.path.join(self.args.wheels, "*.whl")))
        assert wheels, f"no wheels in {self.args.wheels}"
        license_text = read(os.path.join(ROOT, "LICENSE"))
        lacking = []
        for wheel in wheels:
            with zipfile.ZipFile(wheel) as package:
                licenses = [name for name in package.namelist()
                            if re.fullmatch(r"[^/]+\.dist-info/(licenses/)?LICEN[CS]E[^/]*", name)]
                if not any(package.read(name) == license_text for name in licenses):
                    lacking.append(os.path.basename(wheel))
        assert not lacking, f"no copy of LICENSE in the .dist-info of {', '.join(lacking)}"

    def wheel_platforms(self):
        """One wheel per library, tagged for its platform from the library
        it carries: x86-64 and aarch64 Linux at their processor's glibc
        baseline (manylinux), 64-bit Windows. Each holds its library alone,
        for that processor, exporting every name of the .def; a Linux one
        needs nothing newer than its baseline and no system C++ runtime."""
        expected = {manylinux_tag(check_glibc_baseline.X86_64): ("libtarvelo.so", check_glibc_baseline.X86_64),
                    manylinux_tag(check_glibc_baseline.AARCH64): ("libtarvelo.so", check_glibc_baseline.AARCH64),
                    "win_amd64": ("Tarvelo.dll", None)}
        prefix = f"tarvelo-{self.version}-py3-none-"
        wheels = {os.path.basename(path)[len(prefix):-len(".whl")]: path
                  for path in glob.glob(os.path.join(self.args.wheels, prefix + "*.whl"))}
        assert set(wheels) == set(expected), f"wheels for {sorted(wheels)}, expected {sorted(expected)}"
        for tag, (library, machine) in expected.items():
            with zipfile.ZipFile(wheels[tag]) as package:
                names = package.namelist()
                wheel_info = package.read(f"tarvelo-{self.version}.dist-info/WHEEL").decode()
                data = package.read(f"tarvelo/{library}")
            assert [name for name in names if name.endswith((".so", ".dll"))] == [f"tarvelo/{library}"], names
            tags = re.findall(r"^Tag: (.*)$", wheel_info, re.M)
            assert tags == [f"py3-none-{part}" for part in tag.split(".")], f"{tag}: WHEEL says {tags}"
            if machine is None:
                image = PeFile(data)
                assert image.machine == 0x8664 and set(image.exports()) == self.exports, f"{tag}: {library}"
                continue
            path = os.path.join(self.scratch, f"wheel-{machine.name}", library)
            os.makedirs(os.path.dirname(path))
            with open(path, "wb") as file:
                file.write(data)
            assert check_glibc_baseline.machine_of(path) == machine, f"{tag}: not a library for {machine.name}"
            offences = check_glibc_baseline.check(path)
            assert not offences, f"{tag}: " + "\n".join(offences)
            exported = set(re.findall(r"^[0-9a-f]+ g +DF \.text\s+[0-9a-f]+\s+\S+\s+(\w+)$",
                                      check_glibc_baseline.objdump("-T", path), re.M))
            assert self.exports <= exported, f"{tag}: {library} lacks {sorted(self.exports - exported)}"

    def aarch64_wheel_trains(self):
        """pip under an aarch64 Python (Debian's arm64 Python, NumPy and
        pip run by qemu-aarch64: scripts/setup_aarch64_python.sh) installs
        the aarch64 wheel, its tag accepted there, and the package trains
        XOR with the wheel's library, writing the same model file, byte for
        byte, as the x86-64 wheel's under the system's Python."""
        prefix = f"tarvelo-{self.version}-py3-none-"
        aarch64_wheel = os.path.join(self.args.wheels, prefix + manylinux_tag(check_glibc_baseline.AARCH64) + ".whl")
        x86_64_wheel = os.path.join(self.args.wheels, prefix + manylinux_tag(check_glibc_baseline.X86_64) + ".whl")
        python_root = run(os.path.join(ROOT, "scripts", "setup_aarch64_python.sh")).strip().splitlines()[-1]
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith(("PYTHON", "PIP_", "TARVELO_"))}
        environment.update(TARVELO_AARCH64_SYSROOT=python_root, PYTHONHOME=os.path.join(python_root, "usr"),
                           PYTHONNOUSERSITE="1", PYTHONDONTWRITEBYTECODE="1", PIP_CONFIG_FILE=os.devnull,
                           PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_ROOT_USER_ACTION="ignore")
        python = [QEMU, os.path.join(python_root, "usr", "bin", "python3.11")]
        site = os.path.join(self.scratch, "aarch64-site")
        run(*python, "-m", "pip", "install", "--no-index", "--no-deps", "--no-compile", "--target", site,
            aarch64_wheel, env=environment)
        script = os.path.join(HERE, "wheel_xor.py")
        output = run(*python, script, env=dict(environment, PYTHONPATH=site), cwd=self.scratch).splitlines()
        assert output[:3] == [os.path.join(site, "tarvelo", "libtarvelo.so"), "aarch64", "[0, 1, 1, 0] True"], output

        x86_64_site = os.path.join(self.scratch, "x86_64-site")
        with zipfile.ZipFile(x86_64_wheel) as package:
            package.extractall(x86_64_site)
        host = {name: value for name, value in os.environ.items() if not name.startswith(("PYTHON", "TARVELO_"))}
        expected = run(sys.executable, script, env=dict(host, PYTHONPATH=x86_64_site, PYTHONNOUSERSITE="1",
                                                        PYTHONDONTWRITEBYTECODE="1"), cwd=self.scratch).splitlines()
        assert expected[1:3] == ["x86_64", "[0, 1, 1, 0] True"], expected
        assert output[3] == expected[3], f"the model files differ: aarch64 {output[3]}, x86-64 {expected[3]}"

    # --- helpers -------------------------------------------------------

    def follow_readme(self, folder, directory, **variables):
        """Runs the commands README.md gives for `folder` in `directory`,
        the unpacked archive, with bash (wine being scripts/wine-run.sh)."""
        return self.run_hosts(readme_commands(folder), directory, **variables)

    def run_hosts(self, commands, directory, **variables):
        """Runs shell commands that build and run the examples and the demo
        in `directory`, an unpacked archive, with bash (wine being
        scripts/wine-run.sh, qemu scripts/qemu-aarch64-run.sh); the
        examples learn XOR and the demo finishes. Their output."""
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH")}
        environment.update(variables)
        wine = os.path.join(ROOT, "scripts", "wine-run.sh")
        script = f'set -euo pipefail\nwine() {{ "{wine}" "$@"; }}\nqemu() {{ "{QEMU}" "$@"; }}\n' + commands
        output = run("bash", "-c", script, cwd=directory, env=environment)
        assert output.count("4 of 4 right") >= 3, f"the examples did not all learn XOR:\n{output}"
        assert FINGERPRINT.search(output), f"the demo did not finish:\n{output}"
        return output

    def check_zip_layout(self, path, expected, sort=True):
        with zipfile.ZipFile(path) as package:
            infos = package.infolist()
        names = [info.filename for info in infos]
        assert len(names) == len(set(names)), "duplicate entries"
        assert set(names) == expected, \
            f"missing {sorted(expected - set(names))}, unexpected {sorted(set(names) - expected)}"
        if sort:
            assert names == sorted(names), "entries not sorted"
        assert len({info.date_time for info in infos}) == 1, "entries carry different dates"

    def tar_files(self, arch="x86_64"):
        path, prefix, _ = self.tarballs[arch]
        with tarfile.open(path) as tar:
            return {member.name[len(prefix) + 1:]: tar.extractfile(member).read()
                    for member in tar.getmembers() if member.isfile()}

    def zip_files(self):
        with zipfile.ZipFile(self.zip) as package:
            return {name[len(self.windows_name) + 1:]: package.read(name) for name in package.namelist()}

    def unpacked_zip(self):
        target = os.path.join(self.scratch, "zip")
        if not os.path.isdir(target):
            with zipfile.ZipFile(self.zip) as package:
                package.extractall(target)
        return os.path.join(target, self.windows_name)

    def same_as_sources(self, files):
        stale = [name for name, source in shared_files().items() if files[name] != read(source)]
        assert not stale, f"differ from the source tree: {stale}"

    def no_build_paths(self, files):
        """No text file points into this machine's build or source tree."""
        paths = {self.linux_build, self.windows_build, self.aarch64_build, ROOT}
        leaks = [name for name, text in text_files(files) if any(path in text for path in paths)]
        assert not leaks, f"build-tree paths in {leaks}"


def main():
    if sys.argv[1:2] == ["--runtimes-layout"]:
        # The build's wrapper and library in a package's layout, for ctest.
        assembly, library = sys.argv[2:]
        with tempfile.TemporaryDirectory() as scratch:
            runtimes_layout_host(assembly, library, scratch)
        print("runtimes layout: 1 passed, 0 failed")
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("packages")
    parser.add_argument("--linux-build", default=os.path.join(ROOT, "build", "linux"))
    parser.add_argument("--windows-build", default=os.path.join(ROOT, "build", "windows"))
    parser.add_argument("--aarch64-build", default=os.path.join(ROOT, "build", "linux-aarch64"))
    parser.add_argument("--wheels", help="a directory of wheels to check")
    args = parser.parse_args()
    checks = Checks(args)
    names = ["tarball_entries", "tarball_contents", "tarball_glibc_baseline", "tarball_hosts",
             "aarch64_tarball_entries", "aarch64_tarball_contents", "aarch64_tarball_glibc_baseline",
             "aarch64_tarball_hosts",
             "zip_entries", "zip_contents", "import_library", "pdb", "pdb_in_dbghelp", "zip_hosts", "zip_readme_hosts",
             "nupkg_entries", "nupkg_manifest", "nupkg_contents", "managed_assembly", "nupkg_layout_host",
             "checksums", "versions_agree"]
    if args.wheels:
        names += ["wheels", "wheel_platforms", "aarch64_wheel_trains"]
    passed = failed = 0
    try:
        for name in names:
            try:
                if name.startswith("aarch64_tarball_") and not hasattr(checks, name):
                    # The x86-64 tarball's check, on the aarch64 one.
                    getattr(checks, name[len("aarch64_"):])("aarch64")
                else:
                    getattr(checks, name)()
            except Exception as error:  # every failure is reported, then the next check runs
                failed += 1
                print(f"FAILED {name}: {type(error).__name__}: {error}")
            else:
                passed += 1
                print(f"ok     {name}")
    finally:
        shutil.rmtree(checks.scratch, ignore_errors=True)
    print(f"packages: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
