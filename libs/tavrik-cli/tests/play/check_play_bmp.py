"""Reads a bitmap written by `tavrik play --save` with an independent reader (PIL) and checks it
against the decoded picture it should hold: a raw file of width x height pixels, four bytes each
(blue, green, red, a fourth byte), rows from the top.

Usage: check_play_bmp.py BITMAP RAW WIDTH HEIGHT. Prints one line per problem and exits 1 if there
is any; exits 0 and prints "ok" otherwise."""

import struct
import sys

from PIL import Image


def main(path, raw_path, width, height):
    problems = []
    raw = open(raw_path, "rb").read()
    data = open(path, "rb").read()

    size = width * 4 * height
    fields = struct.unpack_from("<2sIIIIiiHHIIiiII", data, 0)
    names = ["magic", "file size", "reserved", "pixel offset", "info size", "width", "height", "planes",
             "bits", "compression", "pixel bytes", "x ppm", "y ppm", "colours", "important"]
    wanted = [b"BM", 54 + size, 0, 54, 40, width, height, 1, 32, 0, size, 2835, 2835, 0, 0]
    for name, got, want in zip(names, fields, wanted):
        if got != want:
            problems.append(f"{name} is {got!r}, expected {want!r}")
    if len(data) != 54 + size:
        problems.append(f"the file has {len(data)} bytes, expected {54 + size}")
    # Rows from the bottom up, each pixel's four bytes as decoded (the fourth included).
    row = width * 4
    for r in range(height):
        if data[54 + r * row:54 + (r + 1) * row] != raw[(height - 1 - r) * row:(height - r) * row]:
            problems.append(f"row {r} of the file is not row {height - 1 - r} of the picture")
            break

    image = Image.open(path)
    image.load()
    if image.size != (width, height):
        problems.append(f"PIL reads a {image.size} picture")
        return problems
    seen = image.convert("RGB").tobytes()
    if seen[0::3] != raw[2::4] or seen[1::3] != raw[1::4] or seen[2::3] != raw[0::4]:
        problems.append("PIL reads other pixels than the picture's, or in another row order")
    return problems


if __name__ == "__main__":
    found = main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    for problem in found:
        print(problem)
    if not found:
        print("ok")
    sys.exit(1 if found else 0)
