#!/usr/bin/env python3
"""docs/model-file.md shows the documented example byte by byte: its hex dump
must be exactly contract/model_files/documented_example.tarvelo.

    tests/check_model_file_docs.py
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
HEX = re.compile(r"[0-9a-f]{2}")


def dumped_bytes(markdown: str) -> bytes:
    """The bytes of the first code block after "## An example": on each line,
    the two-digit hex numbers before the words that explain them."""
    section = markdown.split("## An example", 1)[1]
    block = section.split("```", 2)[1]
    data = bytearray()
    for line in block.splitlines()[1:]:
        for word in line.split():
            if not HEX.fullmatch(word):
                break
            data.append(int(word, 16))
    return bytes(data)


def main() -> int:
    shown = dumped_bytes((ROOT / "docs/model-file.md").read_text(encoding="utf-8"))
    example = (ROOT / "contract/model_files/documented_example.tarvelo").read_bytes()
    if shown != example:
        print(f"docs/model-file.md shows {len(shown)} bytes:\n  {shown.hex(' ')}\n"
              f"contract/model_files/documented_example.tarvelo holds {len(example)}:\n  {example.hex(' ')}",
              file=sys.stderr)
        return 1
    print(f"docs/model-file.md shows the {len(example)} bytes of documented_example.tarvelo")
    return 0


if __name__ == "__main__":
    sys.exit(main())
