"""Reads a bitmap written by `tavrik connect --save` with an independent reader (PIL): its header
must say 122 bytes come before the pixels, and PIL must read a picture of the given size whose
rows are the file's rows from the bottom up.

Usage: check_connect_bmp.py BITMAP WIDTH HEIGHT. Prints one line per problem and exits 1 if there
is any; exits 0 and prints "ok" otherwise."""

import struct
import sys

from PIL import Image


def main(path, width, height):
    problems = []
    data = open(path, "rb").read()
    magic, file_size, _, offset, info_size, w, h = struct.unpack_from("<2sIIIIii", data, 0)
    if magic != b"BM":
        problems.append(f"magic is {magic!r}")
    if offset != 122:
        problems.append(f"the pixels start at {offset}, expected 122")
    if file_size != len(data) or len(data) != 122 + width * height * 4:
        problems.append(f"the file has {len(data)} bytes and says {file_size}, expected {122 + width * height * 4}")
    if (w, h) != (width, height):
        problems.append(f"the header says {w}x{h}")

    image = Image.open(path)
    image.load()
    if image.size != (width, height):
        problems.append(f"PIL reads a {image.size} picture")
        return problems
    # The first row PIL shows is the file's last row.
    row = width * 4
    top = data[122 + (height - 1) * row:122 + height * row]
    seen = image.convert("RGB").tobytes()[:width * 3]
    if seen[0::3] != top[2::4] or seen[1::3] != top[1::4] or seen[2::3] != top[0::4]:
        problems.append("PIL reads another top row than the file's last one")
    return problems


if __name__ == "__main__":
    found = main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
    for problem in found:
        print(problem)
    if not found:
        print("ok")
    sys.exit(1 if found else 0)
