#!/usr/bin/env bash
# Takes docs/monitor.png, the README's picture of the monitor window: builds
# the Windows tool (and Tarvelo.dll) if needed, lets it train a small network
# under wine on a private X server, and converts the BMP it writes to PNG.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/lib/build_presets.sh"
build_presets windows -- screenshot_host

# Beside Tarvelo.dll, which it loads by name.
bin="$root/build/windows/bin"
rm -f "$bin/monitor.bmp"
(cd "$bin" && xvfb-run -a -s "-screen 0 1280x1024x24" "$root/scripts/wine-run.sh" screenshot_host.exe monitor.bmp Tarvelo.dll)

mkdir -p docs
# A 24-bit BMP to an RGB PNG with nothing but the standard library.
python3 - "$bin/monitor.bmp" docs/monitor.png <<'PY'
import struct
import sys
import zlib

source, target = sys.argv[1], sys.argv[2]
data = open(source, "rb").read()
magic, _, _, _, offset = struct.unpack_from("<2sIHHI", data, 0)
_, width, height, _, bits, compression = struct.unpack_from("<IiiHHI", data, 14)
if magic != b"BM" or bits != 24 or compression != 0:
    sys.exit(f"{source}: not an uncompressed 24-bit BMP")
row_bytes = (width * 3 + 3) & ~3
bottom_up = height > 0
height = abs(height)
rows = []
for y in range(height):
    stored = height - 1 - y if bottom_up else y
    bgr = data[offset + stored * row_bytes: offset + stored * row_bytes + width * 3]
    rgb = bytearray(len(bgr))
    rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
    rows.append(b"\x00" + bytes(rgb))  # filter type 0 (none)


def chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n"
png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
png += chunk(b"IEND", b"")
open(target, "wb").write(png)
print(f"wrote {target} ({width} x {height})")
PY
