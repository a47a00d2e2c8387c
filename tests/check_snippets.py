#!/usr/bin/env python3
"""Runs every Python, C and C# example of the documentation as written, so
that none can drift from the code: the fenced blocks tagged python, c and
csharp in README.md, python/README.md, csharp/README.md and docs/*.md.

Each block runs in a fresh folder of its own that holds `model.tarvelo` (a
seeded 2-8-1 network) and the library (`libtarvelo.so`), and must exit with
status 0 (within TIMEOUT):

- python: a script run by this interpreter in a new process, with the
  package of the checkout on PYTHONPATH and TARVELO_LIBRARY set;
- c: compiled against include/ and linked with the built library. A block
  with a main() is a whole program; one that defines functions only is
  compiled with an empty main(); otherwise everything up to its last
  #include is the file's top and the rest main()'s body. <stdio.h>,
  <stdlib.h>, <stdint.h> and <string.h> come first, and tarvelo.h too when
  the block includes no Tarvelo header;
- csharp: compiled by mcs against the built Tarvelo.Net.dll and run by
  mono. A block with a Main() is a whole program; one with a namespace or
  class and no Main() is compiled as a library only; otherwise its using
  directives go on top and the rest is Main()'s body.

An HTML comment on the line before a block (invisible on the rendered page)
changes what runs:

    <!-- snippet: given
    CODE
    -->                          CODE runs first: what the prose around a
                                 block takes as given ("h: a 4-16-1 network")
    <!-- snippet: continues -->  the previous block of the same language in
                                 the same file runs first (with its own)
    <!-- snippet: fragment: WHY -->  not run: WHY says why it cannot be

Usage: check_snippets.py --library build/linux/libtarvelo.so
                         [--csharp-binding build/linux/bin/Tarvelo.Net.dll] [FILE.md ...]
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DOCUMENTS = ["README.md", "python/README.md", "csharp/README.md", "docs/*.md"]
LANGUAGES = {"python", "c", "csharp"}
TIMEOUT = 300  # seconds a block may take (the Dask sweep starts a cluster)

FENCE = re.compile(r"^```(\S*)\s*$")
MARKER = re.compile(r"<!--\s*snippet:\s*(given|continues|fragment)\b:?(.*?)-->", re.S)
STANDARD_HEADERS = "#include <stdio.h>\n#include <stdlib.h>\n#include <stdint.h>\n#include <string.h>\n"
C_FUNCTION = re.compile(r"^[A-Za-z_][\w \t*]*\b\w+\s*\([^;]*\)\s*\{\s*$", re.M)
CS_USING = re.compile(r"^using\s+(static\s+)?[\w.]+(\s*=\s*[\w.]+)?\s*;\s*$", re.M)


class Block:
    def __init__(self, path, line, language, code, marker, argument):
        self.path, self.line, self.language, self.code = path, line, language, code
        self.marker, self.argument = marker, argument.strip()
        self.previous = None  # the block a "continues" block continues

    @property
    def name(self):
        return f"{os.path.relpath(self.path, ROOT)}:{self.line} ({self.language})"

    def source(self):
        """The code that runs: what a "given" supplies, the blocks this one
        continues, then the block."""
        parts = []
        if self.marker == "continues":
            parts.append(self.previous.source())
        if self.marker == "given":
            parts.append(self.argument)
        parts.append(self.code)
        return "\n".join(parts)


def blocks_of(path):
    """The tagged blocks of a Markdown file, each with the marker on the
    line before it."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().split("\n")
    found, last = [], {}
    index = 0
    while index < len(lines):
        match = FENCE.match(lines[index])
        if not match:
            index += 1
            continue
        language, start = match.group(1), index
        end = index + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        if end == len(lines):
            raise SystemExit(f"{path}:{start + 1}: a code block that never closes")
        if language in LANGUAGES:
            marker, argument = None, ""
            before = "\n".join(lines[max(0, start - 40):start]).rstrip()
            if before.endswith("-->"):
                comment = before[before.rfind("<!--"):]
                parsed = MARKER.fullmatch(comment)
                if parsed:
                    marker, argument = parsed.group(1), parsed.group(2)
            block = Block(path, start + 1, language, "\n".join(lines[start + 1:end]), marker, argument)
            if marker == "continues":
                if language not in last:
                    raise SystemExit(f"{block.name}: continues, but no {language} block comes before it")
                block.previous = last[language]
            if marker == "fragment" and not block.argument:
                raise SystemExit(f"{block.name}: a fragment must say why it cannot run")
            last[language] = block
            found.append(block)
        index = end + 1
    return found


def c_program(code):
    if re.search(r"\bmain\s*\(", code):
        return code
    if C_FUNCTION.search(code):
        return code + "\nint main(void) { return 0; }\n"
    lines = code.split("\n")
    includes = [i for i, line in enumerate(lines) if line.lstrip().startswith("#include")]
    split = includes[-1] + 1 if includes else 0
    top, body = "\n".join(lines[:split]), "\n".join(lines[split:])
    return f"{top}\nint main(void)\n{{\n{body}\n  return 0;\n}}\n"


def csharp_program(code):
    """(source, whether it is a program to run)."""
    if re.search(r"\bstatic\s+(void|int)\s+Main\s*\(", code):
        return code, True
    if re.search(r"^\s*(namespace|(public\s+|static\s+|internal\s+)*(class|struct))\s", code, re.M):
        return code, False
    usings = [match.group(0).strip() for match in CS_USING.finditer(code)]
    body = CS_USING.sub("", code)
    head = "\n".join(dict.fromkeys(usings))
    return f"{head}\n\nstatic class Snippet\n{{\n    static void Main()\n    {{\n{body}\n    }}\n}}\n", True


class Runner:
    def __init__(self, args):
        self.library = os.path.abspath(args.library)
        self.binding = os.path.abspath(args.csharp_binding) if args.csharp_binding else None
        self.scratch = tempfile.mkdtemp(prefix="tarvelo-snippets-")
        self.environment = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"),
                                TARVELO_LIBRARY=self.library, PYTHONDONTWRITEBYTECODE="1",
                                PYTHONNOUSERSITE="1", MPLBACKEND="Agg")
        self.model = os.path.join(self.scratch, "model.tarvelo")
        self.check(sys.executable, "-c", "import tarvelo\n"
                   "net = tarvelo.Network(seed=42)\n"
                   "net.add_dense(2, 8, 'tanh')\n"
                   "net.add_dense(8, 1, 'sigmoid')\n"
                   f"net.save({self.model!r})\n", cwd=self.scratch)
        self.count = 0

    def check(self, *command, cwd, input=None):
        try:
            result = subprocess.run(command, cwd=cwd, env=self.environment, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{os.path.basename(command[0])} ran past {TIMEOUT} s")
        output = result.stdout.decode(errors="replace")
        if result.returncode != 0:
            raise AssertionError(f"{os.path.basename(command[0])} exited with {result.returncode}:\n{output}")
        return output

    def folder(self):
        self.count += 1
        folder = os.path.join(self.scratch, f"block{self.count}")
        os.makedirs(folder)
        shutil.copy(self.model, folder)
        os.symlink(self.library, os.path.join(folder, "libtarvelo.so"))
        return folder

    def run(self, block):
        folder = self.folder()
        code = block.source()
        if block.language == "python":
            script = os.path.join(folder, "snippet.py")
            with open(script, "w", encoding="utf-8") as file:
                file.write(code + "\n")
            self.check(sys.executable, script, cwd=folder)
        elif block.language == "c":
            source = os.path.join(folder, "snippet.c")
            if not re.search(r'#include\s+"tarvelo', code):
                code = '#include "tarvelo.h"\n' + code
            with open(source, "w", encoding="utf-8") as file:
                file.write(STANDARD_HEADERS + c_program(code))
            program = os.path.join(folder, "snippet")
            library_folder = os.path.dirname(self.library)
            self.check("cc", "-std=c11", "-Wall", "-Werror=implicit-function-declaration",
                       "-I", os.path.join(ROOT, "include"), source, "-o", program,
                       "-L", library_folder, "-ltarvelo", f"-Wl,-rpath,{library_folder}", "-ldl", "-lm",
                       cwd=folder)
            self.check(program, cwd=folder)
        else:
            if self.binding is None:
                raise AssertionError("C# blocks need --csharp-binding")
            source, runs = csharp_program(code)
            with open(os.path.join(folder, "Snippet.cs"), "w", encoding="utf-8") as file:
                file.write(source)
            shutil.copy(self.binding, folder)
            output = os.path.join(folder, "Snippet." + ("exe" if runs else "dll"))
            self.check("mcs", "-nologo", "-target:" + ("exe" if runs else "library"),
                       "-r:" + os.path.join(folder, "Tarvelo.Net.dll"), "-out:" + output,
                       os.path.join(folder, "Snippet.cs"), cwd=folder)
            if runs:
                self.check("mono", output, cwd=folder)


def self_test():
    """The wrapping rules on small cases, without running anything."""
    assert c_program('#include "a.h"\nint x = 1;\n').startswith('#include "a.h"\nint main(void)')
    assert c_program("int f(int a) {\n  return a;\n}\n").endswith("int main(void) { return 0; }\n")
    assert c_program("int main(void) { return 0; }") == "int main(void) { return 0; }"
    source, runs = csharp_program("using Tarvelo;\nusing (var n = new Network()) { }\n")
    assert runs and source.startswith("using Tarvelo;\n") and "using (var n" in source.split("Main()")[1]
    assert csharp_program("namespace A { class B { } }") == ("namespace A { class B { } }", False)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "doc.md")
        with open(path, "w") as file:
            file.write("```python\na = 1\n```\n<!-- snippet: continues -->\n```python\nb = a\n```\n"
                       "<!-- snippet: given\nimport x\n-->\n```python\nx.y()\n```\n"
                       "<!-- snippet: fragment: half a call -->\n```c\nf(\n```\n```sh\nls\n```\n")
        found = blocks_of(path)
        assert [(b.language, b.marker) for b in found] == [
            ("python", None), ("python", "continues"), ("python", "given"), ("c", "fragment")]
        assert found[1].source() == "a = 1\nb = a" and found[2].source() == "import x\nx.y()"
        assert found[3].argument == "half a call"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", help="the built libtarvelo.so")
    parser.add_argument("--csharp-binding", help="the built Tarvelo.Net.dll")
    parser.add_argument("--self-test", action="store_true", help="check the wrapping rules only")
    parser.add_argument("documents", nargs="*")
    args = parser.parse_args()
    self_test()
    if args.self_test:
        print("snippet rules: 1 passed, 0 failed")
        return 0
    if not args.library:
        parser.error("--library is required")
    documents = args.documents or sorted({path for pattern in DOCUMENTS
                                          for path in glob.glob(os.path.join(ROOT, pattern))})
    runner = Runner(args)
    passed = failed = skipped = 0
    try:
        for document in documents:
            for block in blocks_of(os.path.abspath(document)):
                if block.marker == "fragment":
                    skipped += 1
                    print(f"skip   {block.name}: {block.argument}")
                    continue
                try:
                    runner.run(block)
                except AssertionError as error:
                    failed += 1
                    print(f"FAILED {block.name}: {error}")
                else:
                    passed += 1
                    print(f"ok     {block.name}")
    finally:
        shutil.rmtree(runner.scratch, ignore_errors=True)
    print(f"snippets: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
