#!/usr/bin/env bash
# Builds libtarvelo.so and Tarvelo.dll (or reuses them when up to date) and
# writes the release packages for host authors:
#   tarvelo-VERSION-linux-x86_64.tar.gz  the shared library with its links,
#                                        the static library, headers, CMake
#                                        package and pkg-config files
#   tarvelo-VERSION-linux-aarch64.tar.gz the same for 64-bit ARM Linux
#   tarvelo-VERSION-win64.zip            Tarvelo.dll with its debug files, an
#                                        MSVC and a MinGW import library, the
#                                        static library, headers, CMake
#                                        package and pkg-config files
#   Tarvelo.VERSION.nupkg                the three libraries and the C# wrapper
# The archives also carry the C and C++ examples and the demo host (with a
# CMake project that builds them against the archive), the C# sources and
# the docs, and every package the license and the README. Usage:
#   scripts/package.sh [LINUX_BUILD [WINDOWS_BUILD [OUTPUT_DIR [AARCH64_BUILD]]]]
# or TARVELO_LINUX_BUILD, TARVELO_WINDOWS_BUILD, TARVELO_PACKAGE_DIR,
# TARVELO_AARCH64_BUILD; the defaults are build/linux, build/windows,
# build/linux-aarch64 (the presets) and build/packages. A build directory
# that does not exist yet is configured as a Release build.
#
# Entries are sorted and dated SOURCE_DATE_EPOCH (default: the last commit's
# time), so the same builds give byte-identical packages (mcs's output, too,
# depends on its input alone).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
linux_build="$(realpath -m "${1:-${TARVELO_LINUX_BUILD:-$root/build/linux}}")"
windows_build="$(realpath -m "${2:-${TARVELO_WINDOWS_BUILD:-$root/build/windows}}")"
out="$(realpath -m "${3:-${TARVELO_PACKAGE_DIR:-$root/build/packages}}")"
aarch64_build="$(realpath -m "${4:-${TARVELO_AARCH64_BUILD:-$root/build/linux-aarch64}}")"

"$root/scripts/install_packages.sh" build aarch64 csharp release
source "$root/scripts/lib/build_presets.sh"

fail() { echo "package.sh: $*" >&2; exit 1; }

csharp_sources=("$root"/csharp/Tarvelo/*.cs)
[[ -e "${csharp_sources[0]}" ]] || fail "no C# wrapper sources in $root/csharp/Tarvelo/*.cs"
dlltool="$(command -v llvm-dlltool || ls /usr/bin/llvm-dlltool-* 2>/dev/null | sort -V | tail -n 1 || true)"
[[ -n "$dlltool" ]] || fail "llvm-dlltool not found (Debian package llvm)"

# The version as CMake reads it from include/tarvelo.h.
version_script="$(mktemp)"
echo "include(\"$root/cmake/version.cmake\")
message(\"\${TARVELO_VERSION}\")" >"$version_script"
version="$(cmake -P "$version_script" 2>&1)"
rm -f "$version_script"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "cannot read the version: $version"
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)}"

# Configures a missing build directory (through its preset when it is the
# preset's), refuses a build that is not a plain Release one, and builds
# the shared and the static library alone: incremental, so an up-to-date
# build costs a second.
build() {
  local dir="$1" preset="$2"
  shift 2
  if [[ "$dir" == "$root/build/$preset" ]]; then
    configure_preset "$preset"
  elif [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "${tarvelo_configure_options[@]}" "$@" >/dev/null
  fi
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$dir/CMakeCache.txt" ||
    fail "$dir is not a Release build"
  if grep -q '^TARVELO_SANITIZE:STRING=.' "$dir/CMakeCache.txt"; then
    fail "$dir is a sanitizer build"
  fi
  echo "Building the library in $dir ..."
  cmake --build "$dir" -j "$tarvelo_jobs" --target tarvelo tarvelo_archive >/dev/null
}
build "$linux_build" linux
build "$windows_build" windows -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
build "$aarch64_build" linux-aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$linux_build" --prefix "$work/linux-install" >/dev/null
cmake --install "$windows_build" --prefix "$work/windows-install" >/dev/null
cmake --install "$aarch64_build" --prefix "$work/aarch64-install" >/dev/null
# The ELF header's machine (e_machine, a little-endian 16-bit number at 18).
elf_machine() { od -An -tu2 -j18 -N2 "$1" | tr -d ' '; }
[[ -f "$work/linux-install/lib/libtarvelo.so.$version" ]] ||
  fail "$linux_build did not install libtarvelo.so.$version: is it a Linux build of this version? (reconfigure it)"
[[ "$(elf_machine "$work/linux-install/lib/libtarvelo.so.$version")" == 62 ]] ||
  fail "$linux_build is not an x86-64 build"
[[ -f "$work/aarch64-install/lib/libtarvelo.so.$version" ]] ||
  fail "$aarch64_build did not install libtarvelo.so.$version: is it a Linux build of this version? (reconfigure it)"
[[ "$(elf_machine "$work/aarch64-install/lib/libtarvelo.so.$version")" == 183 ]] ||
  fail "$aarch64_build is not an aarch64 build"
[[ -f "$work/windows-install/bin/Tarvelo.dll" ]] ||
  fail "$windows_build did not install bin/Tarvelo.dll: is it the Windows build?"

# What every archive carries beside the libraries: every public header, the
# examples in C, C++ and C# and the demo host, with examples/CMakeLists.txt
# that builds them against the archive (examples/packaged/ in the source
# tree), the C# wrapper's sources, the docs (with the pictures the README
# shows), the license and the README.
add_common() {
  local dir="$1"
  mkdir -p "$dir/include" "$dir/examples/c" "$dir/examples/cpp" "$dir/examples/csharp" "$dir/demo" \
    "$dir/csharp/Tarvelo" "$dir/docs"
  cp "$root"/include/*.h "$dir/include/"
  cp "$root"/examples/c/*.c "$dir/examples/c/"
  cp "$root"/examples/cpp/*.cpp "$dir/examples/cpp/"
  cp "$root"/examples/csharp/*.cs "$dir/examples/csharp/"
  cp "$root/examples/packaged/CMakeLists.txt" "$dir/examples/"
  cp "$root/demo/demo_host.c" "$dir/demo/"
  cp "${csharp_sources[@]}" "$dir/csharp/Tarvelo/"
  if [[ -f "$root/csharp/README.md" ]]; then cp "$root/csharp/README.md" "$dir/csharp/"; fi
  cp "$root"/docs/*.md "$dir/docs/"
  cp "$root"/docs/*.png "$dir/docs/" 2>/dev/null || true
  cp "$root/LICENSE" "$root/README.md" "$dir/"
}

linux_name="tarvelo-$version-linux-x86_64"
linux="$work/$linux_name"
# The install tree as it is (library and links, headers, CMake package,
# pkg-config file, license under share/doc), plus the rest.
cp -a "$work/linux-install" "$linux"
add_common "$linux"
# The same for 64-bit ARM.
aarch64_name="tarvelo-$version-linux-aarch64"
aarch64="$work/$aarch64_name"
cp -a "$work/aarch64-install" "$aarch64"
add_common "$aarch64"

windows_name="tarvelo-$version-win64"
windows="$work/$windows_name"
mkdir -p "$windows/bin" "$windows/lib"
cp "$work/windows-install/bin/"{Tarvelo.dll,Tarvelo.dll.debug,Tarvelo.pdb} "$windows/bin/"
cp "$work/windows-install/lib/"{libTarvelo.dll.a,libTarvelo.a,Tarvelo.def} "$windows/lib/"
# The CMake package and the pkg-config files, for MinGW hosts.
cp -a "$work/windows-install/lib/"{cmake,pkgconfig} "$windows/lib/"
# The import library MSVC's linker takes (libTarvelo.dll.a is MinGW's).
"$dlltool" -m i386:x86-64 -d "$root/Tarvelo.def" -D Tarvelo.dll -l "$windows/lib/Tarvelo.lib"
add_common "$windows"

# The NuGet package: the managed wrapper, and each native library where
# .NET looks for a runtime's native assets. mcs compiles against its default
# profile, "4.5": the runtime's own assemblies in /usr/lib/mono/4.5 (Debian
# ships no separate reference assemblies; naming -sdk:4.5 only makes mcs
# warn that it finds none). Mono 6.8's assemblies there implement the .NET
# Framework 4.7.2 API, so a call newer than 4.5 compiles without a word: the
# assembly is filed under net472, what it was checked against, rather than
# net45. .NET Core and .NET 5+ projects take it too (NU1701). There is no
# netstandard2.0 build: that needs the netstandard.dll reference assembly,
# which Debian's Mono does not ship (its packages carry no Facades folder)
# and no other Debian package provides. The wrapper finds the native
# library in runtimes/<rid>/native beside the program by itself
# (NativeLibraryLoader.cs), so the nupkg's layout unpacked as it is runs.
framework=net472
nuget="$work/nupkg"
mkdir -p "$nuget/lib/$framework" "$nuget/runtimes/win-x64/native" "$nuget/runtimes/linux-x64/native" \
  "$nuget/runtimes/linux-arm64/native"
managed_sources=("${csharp_sources[@]}")
if ! grep -q 'AssemblyVersion' "${csharp_sources[@]}"; then
  # The package's version on the assembly, unless the sources set one.
  cat >"$work/AssemblyVersion.cs" <<EOF
[assembly: System.Reflection.AssemblyVersion("$version.0")]
[assembly: System.Reflection.AssemblyFileVersion("$version.0")]
[assembly: System.Reflection.AssemblyInformationalVersion("$version")]
EOF
  managed_sources+=("$work/AssemblyVersion.cs")
fi
if ! mcs -target:library -optimize+ -out:"$nuget/lib/$framework/Tarvelo.Net.dll" \
    "${managed_sources[@]}" >"$work/mcs.log" 2>&1; then
  cat "$work/mcs.log" >&2
  fail "mcs could not build Tarvelo.Net.dll"
fi
cp "$windows/bin/Tarvelo.dll" "$nuget/runtimes/win-x64/native/"
cp "$linux/lib/libtarvelo.so.$version" "$nuget/runtimes/linux-x64/native/libtarvelo.so"
cp "$aarch64/lib/libtarvelo.so.$version" "$nuget/runtimes/linux-arm64/native/libtarvelo.so"
cp "$root/LICENSE" "$root/README.md" "$nuget/"
cat >"$nuget/Tarvelo.nuspec" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata>
    <id>Tarvelo</id>
    <version>$version</version>
    <authors>The Tarvelo developers</authors>
    <license type="expression">MIT</license>
    <readme>README.md</readme>
    <description>Exact, reproducible dense neural networks behind sixteen plain C functions: the native Tarvelo library for 64-bit Windows and Linux (x64, and Arm64 on Linux), and Tarvelo.Net, its C# wrapper.</description>
    <tags>neural-network native reproducible</tags>
    <dependencies>
      <group targetFramework=".NETFramework4.7.2" />
    </dependencies>
  </metadata>
</package>
EOF

rm -f "$out"/tarvelo-*-linux-x86_64.tar.gz "$out"/tarvelo-*-linux-aarch64.tar.gz "$out"/tarvelo-*-win64.zip "$out"/Tarvelo.*.nupkg "$out/SHA256SUMS"
mkdir -p "$out"
# Writes the archives with Python's standard library: entries sorted, dated
# SOURCE_DATE_EPOCH, owned by root, mode 755 or 644; a nupkg also gets the
# Open Packaging parts NuGet reads ([Content_Types].xml, _rels/.rels).
archive() {
  python3 - "$@" <<'PY'
import gzip, io, os, sys, tarfile, time, zipfile

kind, source, target = sys.argv[1:4]
prefix = sys.argv[4] + "/" if len(sys.argv) > 4 else ""
epoch = int(os.environ["SOURCE_DATE_EPOCH"])
stamp = max(epoch, 315532800)  # zip dates start in 1980


def entries():
    found = []
    for parent, dirs, files in os.walk(source):
        for name in dirs + files:
            path = os.path.join(parent, name)
            found.append((os.path.relpath(path, source).replace(os.sep, "/"), path))
    return sorted(found)


def mode(path):
    return 0o755 if os.path.isdir(path) or os.stat(path).st_mode & 0o100 else 0o644


def add_zip(archive, name, data, permissions=0o644):
    info = zipfile.ZipInfo(name, time.gmtime(stamp)[:6])
    info.create_system = 3  # Unix, so that the permissions below count
    info.external_attr = (0o100000 | permissions) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


if kind == "tar.gz":
    with open(target, "wb") as raw, gzip.GzipFile("", "wb", 9, raw, mtime=epoch) as zipped, \
            tarfile.open(fileobj=zipped, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def normalise(info):
            info.mtime, info.uid, info.gid, info.uname, info.gname = epoch, 0, 0, "", ""
            if not info.issym():
                info.mode = 0o755 if info.isdir() or info.mode & 0o100 else 0o644
            return info
        tar.add(source, prefix.rstrip("/"), recursive=False, filter=normalise)
        for name, path in entries():
            tar.add(path, prefix + name, recursive=False, filter=normalise)
else:
    files = [(name, path) for name, path in entries() if os.path.isfile(path)]
    with zipfile.ZipFile(target, "w") as archive:
        for name, path in files:
            with open(path, "rb") as file:
                add_zip(archive, prefix + name, file.read(), mode(path))
        if kind == "nupkg":
            defaults = sorted({name.rsplit(".", 1)[1] for name, _ in files if "." in name.rsplit("/", 1)[-1]})
            overrides = sorted(name for name, _ in files if "." not in name.rsplit("/", 1)[-1])
            types = ['<?xml version="1.0" encoding="utf-8"?>',
                     '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">',
                     '  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />']
            types += [f'  <Default Extension="{extension}" ContentType="application/octet" />' for extension in defaults]
            types += [f'  <Override PartName="/{name}" ContentType="application/octet" />' for name in overrides]
            types.append("</Types>")
            add_zip(archive, "[Content_Types].xml", "\n".join(types) + "\n")
            manifest = next(name for name, _ in files if name.endswith(".nuspec") and "/" not in name)
            add_zip(archive, "_rels/.rels", "\n".join([
                '<?xml version="1.0" encoding="utf-8"?>',
                '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">',
                f'  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/{manifest}" Id="Rmanifest" />',
                "</Relationships>"]) + "\n")
PY
}
archive tar.gz "$linux" "$out/$linux_name.tar.gz" "$linux_name"
archive tar.gz "$aarch64" "$out/$aarch64_name.tar.gz" "$aarch64_name"
archive zip "$windows" "$out/$windows_name.zip" "$windows_name"
archive nupkg "$nuget" "$out/Tarvelo.$version.nupkg"
packages=("$linux_name.tar.gz" "$aarch64_name.tar.gz" "$windows_name.zip" "Tarvelo.$version.nupkg")
(cd "$out" && sha256sum "${packages[@]}" >SHA256SUMS)
echo "Packages of Tarvelo $version in $out:"
(cd "$out" && ls -l "${packages[@]}" | awk '{print "  " $5 "\t" $9}')
