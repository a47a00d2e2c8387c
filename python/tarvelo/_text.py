"""Text from a file, made safe to print.

Keys, labels and values come from model files and CSVs that anyone may
write. Printed as they are, a line feed in a key forges a line of output
and an escape sequence reaches the terminal; so every message and listing
that quotes such text shows its control characters escaped, in the same
way in every Tarvelo host.
"""

from __future__ import annotations

_NAMED = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}


def escape_control(text: str) -> str:
    """`text` with backslash, tab, line feed and carriage return as
    backslash escapes and every other C0 or C1 control character (U+0000 to
    U+001F, U+007F to U+009F) as `\\x` and two lower-case hex digits."""
    shown = []
    for character in text:
        code = ord(character)
        if character in _NAMED:
            shown.append(_NAMED[character])
        elif code < 0x20 or 0x7F <= code <= 0x9F:
            shown.append(f"\\x{code:02x}")
        else:
            shown.append(character)
    return "".join(shown)
