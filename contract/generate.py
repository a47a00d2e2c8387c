#!/usr/bin/env python3
"""Writes the activation table, contract/activations.csv, into every file
that states it: the codes, names and per-code facts of the C header, the
engine, the Python and C# bindings and the API document live between

    BEGIN GENERATED: <block> (contract/generate.py)
    END GENERATED: <block>

lines (in each language's comment syntax), and only those lines are
rewritten; everything around them is written by hand.

    generate.py           rewrites the stale blocks from the table
    generate.py --check   changes nothing; exits 1, naming each file whose
                          blocks differ from what the table gives

The table has one row per activation, codes 0, 1, 2, ... in order:
    code         the number NN_AddDense and the model file take
    name         lower case, words joined by "_"; the other spellings come
                 from it (NN_ACT_BIPOLAR_SIGMOID, kBipolarSigmoid,
                 BIPOLAR_SIGMOID, BipolarSigmoid)
    function     f(z), as the documents write it
    derivative   what the backward pass multiplies by, in terms of the
                 stored activation a and the pre-activation z
    gain         of the initial weights: uniform in [-s, s] with
                 s = sqrt(gain / max(inputs, 1))
    range        the outputs for every z that is not NaN, "[low, high]",
                 a bound "inf" or "-inf" where there is none
    description  a few words for the documents
"""
import csv
import math
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
TABLE = os.path.join("contract", "activations.csv")
COLUMNS = ["code", "name", "function", "derivative", "gain", "range", "description"]
# The library stores a code outside the table as this activation.
UNKNOWN_CODES_ACT_AS = "linear"


class Row:
    def __init__(self, fields):
        self.code = int(fields["code"])
        self.name = fields["name"]
        self.function = fields["function"]
        self.derivative = fields["derivative"]
        self.gain = float(fields["gain"])
        self.range = fields["range"]
        self.low, self.high = parse_range(fields["range"])
        self.description = fields["description"]

    @property
    def upper(self):  # C macros and Python members: BIPOLAR_SIGMOID
        return self.name.upper()

    @property
    def camel(self):  # C# members: BipolarSigmoid; C++ enumerators add a k
        return "".join(word.capitalize() for word in self.name.split("_"))


def parse_range(text):
    match = re.fullmatch(r"[\[(]\s*(\S+)\s*,\s*(\S+)\s*[\])]", text)
    if not match:
        raise ValueError(f"range {text!r} is not written as [low, high]")
    low, high = (float(bound) for bound in match.groups())
    if not low < high:
        raise ValueError(f"range {text!r} is empty")
    return low, high


def read_table(path):
    with open(path, newline="", encoding="utf-8") as file:
        reader = csv.DictReader(file)
        if reader.fieldnames != COLUMNS:
            raise ValueError(f"{TABLE}: the columns are {reader.fieldnames}, expected {COLUMNS}")
        rows = []
        for line, fields in enumerate(reader, start=2):
            try:
                if None in fields or None in fields.values():
                    raise ValueError("wrong number of fields")
                row = Row(fields)
                if row.code != len(rows):
                    raise ValueError(f"code {row.code}, expected {len(rows)}: codes run 0, 1, 2, ... in order")
                if not re.fullmatch(r"[a-z][a-z0-9]*(_[a-z0-9]+)*", row.name):
                    raise ValueError(f"name {row.name!r} is not lower-case words joined by '_'")
                if any(other.name == row.name for other in rows):
                    raise ValueError(f"name {row.name!r} is taken")
                if not (math.isfinite(row.gain) and row.gain > 0):
                    raise ValueError(f"gain {fields['gain']!r} is not a positive number")
            except ValueError as error:
                raise ValueError(f"{TABLE}, line {line}: {error}") from None
            rows.append(row)
    if not any(row.name == UNKNOWN_CODES_ACT_AS for row in rows):
        raise ValueError(f"{TABLE}: no row {UNKNOWN_CODES_ACT_AS!r}, the activation of unknown codes")
    return rows


def fallback(rows):
    return next(row for row in rows if row.name == UNKNOWN_CODES_ACT_AS)


def number(value):
    """A double as C, C++, C# and Python all read it: 2.0, 0.5."""
    return repr(float(value))


def aligned(lines, comments, gap):
    width = max(len(line) for line in lines) + gap
    return [line.ljust(width) + comment for line, comment in zip(lines, comments)]


# ---- the blocks, one function each, returning the lines between the markers


def c_header(rows):
    lines = aligned([f"#define NN_ACT_{row.upper} {row.code}" for row in rows],
                    [f"/* {row.function} */" for row in rows], 1)
    last = fallback(rows)
    gain = number(last.gain)
    for row in reversed(rows):
        if row.gain != last.gain:
            gain = f"(code) == NN_ACT_{row.upper} ? {number(row.gain)} : {gain}"
    return lines + [
        "/* The codes are 0 to NN_ACT_COUNT - 1; NN_AddDense stores any other as",
        f" * NN_ACT_{last.upper}. */",
        f"#define NN_ACT_COUNT {len(rows)}",
        "/* The gain of the initial weights NN_AddDense draws for a layer of this",
        " * activation code (see NN_AddDense). */",
        f"#define NN_ACT_GAIN(code) ({gain})",
    ]


def cpp_bound(value):
    if math.isinf(value):
        return "kUnbounded" if value > 0 else "-kUnbounded"
    return number(value)


def cpp_engine(rows):
    last = fallback(rows)
    lines = ["enum Activation : std::int32_t {"]
    lines += [f"  k{row.camel} = {row.code}," for row in rows]
    lines += [
        "};",
        "",
        f"inline constexpr std::int32_t kActivationCount = {len(rows)};",
        "",
        "inline constexpr ActivationFacts kActivationFacts[kActivationCount] = {",
    ]
    lines += [f'    {{"{row.name}", {number(row.gain)}, {cpp_bound(row.low)}, {cpp_bound(row.high)}}},' for row in rows]
    lines += [
        "};",
        "",
        "// Calls f(std::integral_constant<std::int32_t, kAct>()) with the activation",
        f"// of `code`; k{last.camel} and codes outside the table call it with k{last.camel}.",
        "// Always inlined, so that the caller compiles to its own switch and f's",
        "// captures stay in registers.",
        "template <typename F>",
        "[[gnu::always_inline]] inline decltype(auto) with_activation(std::int32_t code, F &&f) {",
        "  switch (code) {",
    ]
    # The fallback's own code is left to default, so its body is not compiled twice.
    lines += [f"    case k{row.camel}: return f(std::integral_constant<std::int32_t, k{row.camel}>());"
              for row in rows if row is not last]
    lines += [
        f"    default: return f(std::integral_constant<std::int32_t, k{last.camel}>());",
        "  }",
        "}",
    ]
    return lines


def python_enum(rows):
    names = ", ".join(f'"{row.name}"' for row in rows)
    lines = [
        "class Activation(enum.IntEnum):",
        '    """The activation function of a dense layer, with the library\'s code.',
        "",
    ]
    heads = [f"    {row.upper} ({row.code})" for row in rows]
    lines += aligned(heads, [f"{row.function}, in {row.range}" for row in rows], 2)
    lines.append("")
    # Wrapped at 78 columns, as the rest of the module.
    words = f"Network.add_dense also takes the lower-case names ({names}) or the codes 0..{len(rows) - 1}.".split(" ")
    line = "   "
    for word in words:
        if len(line) + 1 + len(word) > 78:
            lines.append(line)
            line = "   "
        line += " " + word
    lines += [line, '    """', ""]
    lines += [f"    {row.upper} = {row.code}" for row in rows]
    return lines


def python_aliases(rows):
    lines = [f"{row.upper} = Activation.{row.upper}" for row in rows]
    lines += ["", "_GAINS = {" + ", ".join(f"{row.upper}: {number(row.gain)}" for row in rows) + "}"]
    return lines


def csharp_enum(rows):
    lines = [f"        {row.camel} = {row.code}," for row in rows]
    return aligned(lines, [f"// {row.function}" for row in rows], 2)


def csharp_facts(rows):
    last = fallback(rows)
    lines = [
        "        // The codes are 0 to Count - 1; the library stores any other as",
        f"        // {last.camel}.",
        f"        public const int Count = {len(rows)};",
        "",
        "        // The gain of a layer's initial weights: uniform in [-s, s] with",
        "        // s = sqrt(gain / max(inputs, 1)).",
        "        public static double Gain(Activation activation)",
        "        {",
        "            switch (activation)",
        "            {",
    ]
    lines += [f"                case Activation.{row.camel}: return {number(row.gain)};"
              for row in rows if row.gain != last.gain]
    lines += [
        f"                default: return {number(last.gain)};",
        "            }",
        "        }",
    ]
    return lines


def markdown_table(rows):
    last = fallback(rows)
    lines = [
        "| code | activation | f(z) | f'(z), a = f(z) | range | gain of the initial weights |",
        "|---|---|---|---|---|---|",
    ]
    for row in rows:
        function = row.function
        if row is last:
            function += f" (also every code outside 0–{len(rows) - 1})"
        lines.append(f"| {row.code} | {row.camel} | {function} | {row.derivative} | {row.range} | {row.gain:g} |")
    return lines


# The files and their blocks: (path, [(block, comment start, comment end, lines)]).
def targets(rows):
    return [
        ("include/tarvelo.h", [("activations", "/* ", " */", c_header(rows))]),
        ("include/tarvelo_loader.h", [("activations", "/* ", " */", c_header(rows))]),
        ("src/model/activation.h", [("activations", "// ", "", cpp_engine(rows))]),
        ("python/tarvelo/activation.py", [
            ("activations", "# ", "", python_enum(rows)),
            ("activation aliases", "# ", "", python_aliases(rows)),
        ]),
        ("csharp/Tarvelo/Activation.cs", [
            ("activations", "// ", "", csharp_enum(rows)),
            ("activation facts", "// ", "", csharp_facts(rows)),
        ]),
        ("docs/api.md", [("activations", "<!-- ", " -->", markdown_table(rows))]),
    ]


def rewritten(path, text, blocks):
    lines = text.split("\n")
    for block, start, end, body in blocks:
        begin_marker = f"{start}BEGIN GENERATED: {block} (contract/generate.py){end}"
        end_marker = f"{start}END GENERATED: {block}{end}"
        begins = [i for i, line in enumerate(lines) if line.strip() == begin_marker]
        ends = [i for i, line in enumerate(lines) if line.strip() == end_marker]
        if len(begins) != 1 or len(ends) != 1 or ends[0] < begins[0]:
            raise ValueError(f"{path}: expected one {begin_marker!r} line and, after it, one {end_marker!r} line")
        lines[begins[0] + 1:ends[0]] = [line.rstrip() for line in body]
    return "\n".join(lines)


def main(argv):
    check = argv[1:] == ["--check"]
    if argv[1:] not in ([], ["--check"]):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        rows = read_table(os.path.join(ROOT, TABLE))
        stale = []  # every file is read and checked before any is written
        for path, blocks in targets(rows):
            with open(os.path.join(ROOT, path), encoding="utf-8", newline="") as file:
                text = file.read()
            new = rewritten(path, text, blocks)
            if new != text:
                stale.append((path, new))
        for path, new in stale if not check else []:
            with open(os.path.join(ROOT, path), "w", encoding="utf-8", newline="") as file:
                file.write(new)
    except (OSError, ValueError) as error:
        print(f"contract/generate.py: {error}", file=sys.stderr)
        return 1
    for path, _ in stale:
        if check:
            print(f"contract/generate.py: {path} differs from {TABLE}; run python3 contract/generate.py")
        else:
            print(f"contract/generate.py: rewrote {path}")
    if check and not stale:
        print(f"contract/generate.py: every block agrees with {TABLE}")
    return 1 if check and stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
