#!/usr/bin/env python3
"""Checks that the folders of src/ are layers: every `#include "..."` in a
file of one folder names a file of the same folder or of a folder that
LAYERS lets it include, no chain of includes leads back to where it
started, and what a folder's headers declare (a function at namespace
scope, a class's members) is defined in that folder, not by a folder above
that the linker alone would tie it to. Prints every offence and exits 1 if
there is one.

    check_layers.py [SRC]        (default: the src/ beside tests/)
    check_layers.py --self-test  (shows that it catches each kind of offence)
"""
import os
import re
import sys
import tempfile

# Each folder and the folders below it that it may include, lowest first.
# monitor sits beside api, and library, the Windows entry point, on top.
LAYERS = {
    "platform": set(),
    "numerics": {"platform"},
    "kernels": {"numerics", "platform"},
    "model": {"kernels", "numerics", "platform"},
    "api": {"model", "kernels", "numerics", "platform"},
    "monitor": {"platform"},
    "library": {"api", "monitor", "platform"},
}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".inc")
HEADER_SUFFIXES = (".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# At namespace scope (the code is not indented inside namespaces): a
# function declared without a body, a class or struct with a body, and a
# function or member function defined.
DECLARED_FUNCTION = re.compile(r"^(?![#/\s])(?!using\b|typedef\b|return\b)[^;{}()]*?\b(\w+)\s*\([^;{}]*\)[^;{}()]*;",
                               re.MULTILINE)
DECLARED_CLASS = re.compile(r"^(?:class|struct)\s+(\w+)[^;{}]*\{", re.MULTILINE)
DEFINED_FUNCTION = re.compile(r"^(?![#/\s])[^;{}()=]*?\b(?:(\w+)::~?)?(\w+)\s*\([^;{}]*\)[^;{}()]*\{", re.MULTILINE)


def includes_of(path):
    with open(path, encoding="utf-8") as source:
        return INCLUDE.findall(source.read())


def resolve(src, including, name):
    """The file under src that `name` names from `including`, or None for a
    header outside src (the public headers of include/)."""
    for base in (os.path.dirname(including), src):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate if os.path.commonpath([candidate, src]) == src else None
    return None


def folder_of(src, path):
    relative = os.path.relpath(path, src)
    return relative.split(os.sep)[0] if os.sep in relative else ""


def declarations(src):
    """Each name a header declares (functions at namespace scope, classes),
    with the folders whose headers declare it."""
    declared = {}
    for directory, _, names in os.walk(src):
        for name in names:
            if not name.endswith(HEADER_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8") as header:
                text = header.read()
            for pattern in (DECLARED_FUNCTION, DECLARED_CLASS):
                for found in pattern.findall(text):
                    declared.setdefault(found, set()).add(folder_of(src, path))
    return declared


def definitions_elsewhere(src, path, folder, declared):
    """Offences of one source file: a definition of what only other
    folders' headers declare."""
    with open(path, encoding="utf-8") as source:
        text = source.read()
    offences = []
    for owner, function in DEFINED_FUNCTION.findall(text):
        name = owner or function
        folders = declared.get(name)
        if folders and folder not in folders:
            what = f"{owner}::{function}" if owner else function
            offences.append(f"{os.path.relpath(path, src)}: defines {what}, which {' and '.join(sorted(folders))} "
                            f"declares: define it in {' or '.join(sorted(folders))}")
    return offences


def check(src):
    src = os.path.abspath(src)
    offences = []
    graph = {}
    declared = declarations(src)
    for directory, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            folder = folder_of(src, path)
            shown = os.path.relpath(path, src)
            if folder not in LAYERS:
                offences.append(f"{shown}: folder '{folder}' is in no layer (add it to LAYERS)")
                continue
            graph[path] = []
            if not name.endswith(HEADER_SUFFIXES):
                offences.extend(definitions_elsewhere(src, path, folder, declared))
            for included in includes_of(path):
                target = resolve(src, path, included)
                if target is None:
                    if os.path.exists(os.path.join(src, included.split("/")[0])):
                        offences.append(f'{shown}: #include "{included}" names no file')
                    continue
                graph[path].append(target)
                other = folder_of(src, target)
                if other != folder and other not in LAYERS[folder]:
                    offences.append(f'{shown}: #include "{included}": {folder} may not include {other}')

    # Include cycles, by depth-first search over the files.
    state = {}

    def visit(path, trail):
        state[path] = "open"
        for target in graph.get(path, []):
            if state.get(target) == "open":
                loop = trail[trail.index(target):] + [target]
                offences.append("include cycle: " + " -> ".join(os.path.relpath(p, src) for p in loop))
            elif target not in state:
                visit(target, trail + [target])
        state[path] = "done"

    for path in sorted(graph):
        if path not in state:
            visit(path, [path])
    return offences


def self_test():
    """Builds small trees with one offence each and checks each is caught,
    and that a tree that keeps the layers passes."""
    cases = {
        "keeps the layers": ({
            "platform/a.h": "",
            "numerics/b.h": '#include "platform/a.h"\n',
            "numerics/b.cpp": '#include "b.h"\n#include "../platform/a.h"\n',
            "library/c.cpp": '#include "api/d.h"\n#include <vector>\n#include "tarvelo.h"\n',
            "api/d.h": '#include "model/e.h"\n',
            "model/e.h": "",
        }, None),
        "includes upward": ({
            "numerics/b.h": '#include "kernels/k.h"\n',
            "kernels/k.h": "",
        }, "numerics may not include kernels"),
        "includes upward by a relative path": ({
            "platform/a.cpp": '#include "../model/e.h"\n',
            "model/e.h": "",
        }, "platform may not include model"),
        "monitor includes api": ({
            "monitor/m.cpp": '#include "api/d.h"\n',
            "api/d.h": "",
        }, "monitor may not include api"),
        "a cycle inside a folder": ({
            "model/x.h": '#include "y.h"\n',
            "model/y.h": '#include "x.h"\n',
        }, "include cycle"),
        "a folder in no layer": ({
            "engine/z.h": "",
        }, "is in no layer"),
        "defines a lower folder's function": ({
            "api/registry.h": "namespace t {\nclass Registry {\n public:\n  int size() const;\n};\n"
                              "Registry &registry();\n}  // namespace t\n",
            "api/registry.cpp": '#include "registry.h"\nnamespace t {\nint Registry::size() const { return 0; }\n}\n',
            "library/state.cpp": '#include "api/registry.h"\nnamespace t {\nnamespace {\nRegistry g;\n}\n'
                                 "Registry &registry() { return g; }\n}  // namespace t\n",
        }, "library/state.cpp: defines registry, which api declares"),
        "defines a lower folder's member": ({
            "api/registry.h": "class Registry {\n public:\n  int size() const;\n};\n",
            "library/state.cpp": '#include "api/registry.h"\nint Registry::size() const {\n  return 0;\n}\n',
        }, "defines Registry::size, which api declares"),
    }
    failed = 0
    for what, (files, expected) in cases.items():
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                    out.write(text)
            offences = check(root)
        caught = any(expected in o for o in offences) if expected else not offences
        print(f"{'ok' if caught else 'WRONG'}: {what}: {offences or 'no offence'}")
        failed += not caught
    return failed


def main():
    if sys.argv[1:] == ["--self-test"]:
        return 1 if self_test() else 0
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    offences = check(src)
    for offence in offences:
        print(offence)
    print(f"{len(offences)} offences against the layers of {os.path.abspath(src)}")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
