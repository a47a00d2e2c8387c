#!/usr/bin/env python3
"""Checks that the sources are formatted, naming the lines that are not:

  clang-format   clang-format --dry-run --Werror over the C and C++ files of
                 src/, include/ and tests/ with the repository's
                 .clang-format. exp_table.inc is left as its generator
                 (tools/make_exp_table.py) writes it.
  editorconfig   every C# file against the .editorconfig files that apply
                 to it (there is no dotnet format here): charset, line ends,
                 indentation (spaces or tabs, and indent_size for each level
                 of braces), line length, trailing whitespace and the final
                 newline.

    check_format.py                              both
    check_format.py clang-format [CLANG_FORMAT]
    check_format.py editorconfig [--self-test]   (--self-test shows that it
                                                  catches each kind of fault)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
FOLDERS = ("src", "include", "tests")
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
GENERATED = {os.path.join("src", "numerics", "exp_table.inc")}
# The files held to .editorconfig, and the folders never searched for them.
EDITORCONFIG_SUFFIXES = (".cs",)
NOT_SOURCES = {".git", "build", "__pycache__"}


def sources():
    for folder in FOLDERS:
        for directory, _, names in os.walk(os.path.join(ROOT, folder)):
            for name in sorted(names):
                path = os.path.join(directory, name)
                if name.endswith(SUFFIXES) and os.path.relpath(path, ROOT) not in GENERATED:
                    yield path


def check_clang_format(tool=None):
    tool = tool or shutil.which("clang-format")
    if tool is None:
        print("clang-format not found (scripts/setup.sh installs it)")
        return 1
    files = sorted(sources())
    result = subprocess.run([tool, "--dry-run", "--Werror", "--style=file", *files], cwd=ROOT)
    print(f"{len(files)} files {'formatted' if result.returncode == 0 else 'NOT all formatted'}")
    return 0 if result.returncode == 0 else 1


# --- .editorconfig ---------------------------------------------------------

def glob_to_regex(glob):
    """An EditorConfig section name as a regular expression over paths
    relative to the .editorconfig's folder, with '/' between folders: a
    name without '/' matches in any folder; *, **, ?, [...], [!...],
    {a,b} and {1..9} as EditorConfig defines them."""
    if "/" not in glob:
        glob = "**/" + glob
    glob = glob.lstrip("/")
    out, i, braces = [], 0, 0
    while i < len(glob):
        c = glob[i]
        if glob.startswith("**/", i):
            out.append("(?:.*/)?")
            i += 3
            continue
        if glob.startswith("**", i):
            out.append(".*")
            i += 2
            continue
        i += 1
        if c == "*":
            out.append("[^/]*")
        elif c == "?":
            out.append("[^/]")
        elif c == "[":
            end = glob.find("]", i)
            if end < 0:
                out.append(r"\[")
            else:
                body = glob[i:end].replace("\\", "\\\\")
                out.append("[^" + body[1:] + "]" if body.startswith("!") else "[" + body + "]")
                i = end + 1
        elif c == "{":
            end = glob.find("}", i)
            numbers = re.fullmatch(r"(-?\d+)\.\.(-?\d+)", glob[i:end]) if end >= 0 else None
            if numbers:
                low, high = sorted(int(n) for n in numbers.groups())
                out.append("(?:" + "|".join(str(n) for n in range(low, high + 1)) + ")")
                i = end + 1
            else:
                out.append("(?:")
                braces += 1
        elif c == "}" and braces:
            out.append(")")
            braces -= 1
        elif c == "," and braces:
            out.append("|")
        elif c == "\\" and i < len(glob):
            out.append(re.escape(glob[i]))
            i += 1
        else:
            out.append(re.escape(c))
    return re.compile("".join(out) + ")" * braces + r"\Z")


def read_editorconfig(path):
    """(root, [(section regex, {property: value})]) of one .editorconfig;
    names and values in lower case, as EditorConfig compares them."""
    root, sections = False, []
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                sections.append((glob_to_regex(line[1:-1]), {}))
            elif "=" in line:
                name, value = (part.strip().lower() for part in line.split("=", 1))
                if sections:
                    sections[-1][1][name] = value
                elif name == "root":
                    root = value == "true"
    return root, sections


def editorconfig_properties(path, top):
    """The properties .editorconfig files give `path`, from its folder up to
    the one marked root = true (or `top`); nearer files and later sections
    win."""
    configs = []
    directory = os.path.dirname(path)
    while True:
        candidate = os.path.join(directory, ".editorconfig")
        if os.path.isfile(candidate):
            root, sections = read_editorconfig(candidate)
            configs.append((directory, sections))
            if root:
                break
        if os.path.samefile(directory, top) or os.path.dirname(directory) == directory:
            break
        directory = os.path.dirname(directory)
    properties = {}
    for directory, sections in reversed(configs):
        relative = os.path.relpath(path, directory).replace(os.sep, "/")
        for pattern, values in sections:
            if pattern.match(relative):
                properties.update(values)
    return properties


def indentation_faults(lines, style, size):
    """Indentation made of the wrong character, and, for indent_size, each
    line inside a pair of braces that stand on lines of their own (the code's
    Allman style) indented one level deeper than its braces, and each closing
    brace at its opening brace's column. Lines that continue a statement are
    free: only the first line after an opening brace is measured."""
    faults = []
    openers = []  # the indentation of each brace still open
    after_opener = False
    in_comment = False
    for number, line in enumerate(lines, 1):
        text = line.strip()
        indent = line[:len(line) - len(line.lstrip(" \t"))]
        if style == "space" and "\t" in indent:
            faults.append((number, "a tab in the indentation (indent_style = space)"))
        elif style == "tab" and indent.startswith(" "):
            faults.append((number, "indented with spaces (indent_style = tab)"))
        if not text or in_comment or text.startswith(("/*", "#")):
            in_comment = (in_comment or text.startswith("/*")) and "*/" not in text
            continue
        width = len(indent.expandtabs(size or 4))
        if text.startswith("}"):
            if openers:
                opened = openers.pop()
                if size and width != opened:
                    faults.append((number, f"closing brace at column {width + 1}, its opening brace at {opened + 1}"))
        elif after_opener and size and openers and width != openers[-1] + size:
            faults.append((number, f"indented {width - openers[-1]} past its brace (indent_size = {size})"))
        after_opener = False
        # What opens a block: the line's code, after any brace it closes first.
        code = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|//.*', "", text).rstrip()
        code = code[1:] if code.startswith("}") else code
        if code.endswith("{") and code.count("{") > code.count("}"):
            openers.append(width)
            after_opener = True
    return faults


def editorconfig_faults(path, properties):
    """(line, what) for each rule of `properties` the file breaks."""
    with open(path, "rb") as file:
        data = file.read()
    faults = []
    charset = properties.get("charset")
    if charset in ("utf-8", "utf-8-bom"):
        bom = data.startswith(b"\xef\xbb\xbf")
        if charset == "utf-8" and bom:
            faults.append((1, "starts with a byte order mark (charset = utf-8)"))
        elif charset == "utf-8-bom" and not bom:
            faults.append((1, "no byte order mark (charset = utf-8-bom)"))
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as error:
            faults.append((data[:error.start].count(b"\n") + 1, "not UTF-8"))
    text = data.decode("utf-8", errors="replace").removeprefix("\ufeff")
    lines = text.split("\n")
    ending = properties.get("end_of_line")
    # Each line end is one fault: the first is reported, with their count.
    wrong = []
    if ending == "lf":
        wrong = [number for number, line in enumerate(lines, 1) if "\r" in line]
    elif ending == "crlf":
        wrong = [number for number, line in enumerate(lines[:-1], 1) if not line.endswith("\r")]
    if wrong:
        faults.append((wrong[0], f"{len(wrong)} line ends other than end_of_line = {ending}"))
    lines = [line.rstrip("\r") for line in lines]
    final = properties.get("insert_final_newline")
    if final == "true" and text and not text.endswith("\n"):
        faults.append((len(lines), "no newline at the end of the file (insert_final_newline = true)"))
    elif final == "false" and text.endswith("\n"):
        faults.append((len(lines) - 1, "a newline at the end of the file (insert_final_newline = false)"))
    if text.endswith("\n"):
        lines.pop()
    if properties.get("trim_trailing_whitespace") == "true":
        faults += [(number, "trailing whitespace (trim_trailing_whitespace = true)")
                   for number, line in enumerate(lines, 1) if line != line.rstrip(" \t")]
    limit = properties.get("max_line_length", "off")
    if limit.isdigit():
        faults += [(number, f"{len(line)} characters long (max_line_length = {limit})")
                   for number, line in enumerate(lines, 1) if len(line) > int(limit)]
    style = properties.get("indent_style")
    size = properties.get("indent_size")
    size = int(size) if size and size.isdigit() else None
    if style in ("space", "tab") or size:
        faults += indentation_faults(lines, style, size)
    return sorted(faults)


def editorconfig_files(top):
    for directory, folders, names in os.walk(top):
        folders[:] = sorted(folder for folder in folders if folder not in NOT_SOURCES)
        for name in sorted(names):
            if name.endswith(EDITORCONFIG_SUFFIXES):
                yield os.path.join(directory, name)


def check_editorconfig(top=ROOT, quiet=False):
    """Every fault of every file held to .editorconfig under `top`, printed
    as path:line: what; 0 when there is none."""
    files = list(editorconfig_files(top))
    faults = [f"{os.path.relpath(path, top)}:{line}: {what}"
              for path in files for line, what in editorconfig_faults(path, editorconfig_properties(path, top))]
    if not quiet:
        for fault in faults:
            print(fault)
        print(f"{len(files)} files {'follow .editorconfig' if not faults else 'do NOT all follow .editorconfig'}")
    return faults


SELF_TEST_CONFIG = """root = true
[*.cs]
charset = utf-8
end_of_line = lf
indent_style = space
indent_size = 4
insert_final_newline = true
trim_trailing_whitespace = true
max_line_length = 48
[tables/**.cs]
max_line_length = off
"""
GOOD = """using System;

namespace Example
{
    class Good
    {
        int Sum(int a,
                int b)
        {
            if (a > b) { return a; }
            return a + b;  // { in a comment
        }
    }
}
"""


def self_test():
    """Small trees with one fault each: each is caught, with its line, and
    the tree without faults passes."""
    long_line = GOOD.replace("int Sum(", "int SumOfTwoNumbersGivenAsArguments(")
    cases = {
        "follows every rule": ({"Good.cs": GOOD}, []),
        "a long line where long lines are allowed": ({"tables/deep/Table.cs": long_line}, []),
        "a long line": ({"Long.cs": long_line}, ["Long.cs:7: 50 characters long"]),
        "a tab in the indentation": ({"Tab.cs": GOOD.replace("        int Sum", "\t\tint Sum")},
                                     ["Tab.cs:7: a tab in the indentation"]),
        "two spaces a level": ({"Two.cs": GOOD.replace("    class Good", "  class Good")
                                .replace("    {\n        int", "  {\n        int")},
                               ["Two.cs:5: indented 2 past its brace", "Two.cs:7: indented 6 past its brace",
                                "Two.cs:13: closing brace at column 5, its opening brace at 3"]),
        "a closing brace out of place": ({"Brace.cs": GOOD.replace("        }\n    }", "      }\n    }")},
                                         ["Brace.cs:12: closing brace at column 7, its opening brace at 9"]),
        "trailing whitespace": ({"Space.cs": GOOD.replace("in a comment", "in a comment ")
                                 .replace("namespace Example", "namespace Example\t")},
                                ["Space.cs:3: trailing whitespace", "Space.cs:11: trailing whitespace"]),
        "no final newline": ({"End.cs": GOOD.rstrip("\n")}, ["End.cs:14: no newline at the end"]),
        "CR LF line ends": ({"Crlf.cs": GOOD.replace("\n", "\r\n")},
                            ["Crlf.cs:1: 14 line ends other than end_of_line = lf"]),
        "a byte order mark": ({"Bom.cs": "\ufeff" + GOOD}, ["Bom.cs:1: starts with a byte order mark"]),
        "a file no section names": ({"notes.txt": "\tlong enough to break every rule of the C# files  \n"}, []),
    }
    failed = 0
    for what, (files, expected) in cases.items():
        with tempfile.TemporaryDirectory() as top:
            with open(os.path.join(top, ".editorconfig"), "w", encoding="utf-8") as config:
                config.write(SELF_TEST_CONFIG)
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
                with open(os.path.join(top, name), "w", encoding="utf-8", newline="") as out:
                    out.write(text)
            faults = check_editorconfig(top, quiet=True)
        unexpected = [fault for fault in faults if not any(fault.startswith(e) for e in expected)]
        missing = [e for e in expected if not any(fault.startswith(e) for fault in faults)]
        if unexpected or missing:
            failed += 1
            print(f"FAILED: {what}: missing {missing}, unexpected {unexpected}")
        else:
            print(f"ok: {what}")
    return 1 if failed else 0


def main(arguments):
    if arguments[:1] == ["clang-format"]:
        return check_clang_format(arguments[1] if len(arguments) > 1 else None)
    if arguments == ["editorconfig"]:
        return 1 if check_editorconfig() else 0
    if arguments == ["editorconfig", "--self-test"]:
        return self_test()
    if not arguments:
        clang_format = check_clang_format()
        return 1 if check_editorconfig() or clang_format else 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
