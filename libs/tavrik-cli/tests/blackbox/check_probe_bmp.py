"""Reads a bitmap written by `tavrik probe --save` with an independent reader (PIL) and checks it
against the null backend's picture: a 1920 x 1080 dark grey screen (every byte 0x20) with one blue
64 x 64 square whose corner sits at ((8k) mod 1856, (4k) mod 1016) for the k-th picture.

Prints one line per problem and exits 1 if there is any; exits 0 and prints "ok" otherwise."""

import struct
import sys

from PIL import Image

WIDTH, HEIGHT, SQUARE = 1920, 1080, 64
BACKGROUND = (0x20, 0x20, 0x20)
BLUE = (0x20, 0x80, 0xF0)  # red, green, blue


def main(path):
    problems = []
    raw = open(path, "rb").read()

    # The header, field by field.
    expected_size = 54 + WIDTH * 4 * HEIGHT
    fields = struct.unpack_from("<2sIIIIiiHHIIiiII", raw, 0)
    names = ["magic", "file size", "reserved", "pixel offset", "info size", "width", "height", "planes",
             "bits", "compression", "pixel bytes", "x ppm", "y ppm", "colours", "important"]
    wanted = [b"BM", expected_size, 0, 54, 40, WIDTH, -HEIGHT, 1, 32, 0, WIDTH * 4 * HEIGHT, 2835, 2835, 0, 0]
    for name, got, want in zip(names, fields, wanted):
        if got != want:
            problems.append(f"{name} is {got!r}, expected {want!r}")
    if len(raw) != expected_size:
        problems.append(f"the file has {len(raw)} bytes, expected {expected_size}")
    if any(b != 0xFF for b in raw[54 + 3::4]):
        problems.append("some pixel's fourth byte is not 0xFF")

    # The picture, as another program reads it.
    image = Image.open(path)
    image.load()
    if image.size != (WIDTH, HEIGHT):
        problems.append(f"PIL reads a {image.size} picture")
        return problems
    rgb = image.convert("RGB")
    # PIL must see the rows the file holds, top row first (the height field is negative).
    pixels, seen = raw[54:], rgb.tobytes()
    if seen[0::3] != pixels[2::4] or seen[1::3] != pixels[1::4] or seen[2::3] != pixels[0::4]:
        problems.append("PIL reads other pixels than the file holds, or in another row order")
    colours = dict((colour, count) for count, colour in rgb.getcolors(maxcolors=16) or [])
    if set(colours) != {BACKGROUND, BLUE} or colours.get(BLUE) != SQUARE * SQUARE:
        problems.append(f"colours {colours!r}: expected the background and one {SQUARE}x{SQUARE} square")
        return problems
    # Rows run from the top down: the square's top-left corner is the first blue pixel found.
    blue = [(x, y) for y in range(0, HEIGHT, 4) for x in range(0, WIDTH, 8) if rgb.getpixel((x, y)) == BLUE]
    left, top = min(blue, key=lambda p: (p[1], p[0]))
    for x, y in [(left, top), (left + SQUARE - 1, top + SQUARE - 1)]:
        if rgb.getpixel((x, y)) != BLUE:
            problems.append(f"pixel ({x},{y}) should be blue")
    if left > 0 and rgb.getpixel((left - 1, top)) != BACKGROUND:
        problems.append("the square starts left of where it was found")
    if top > 0 and rgb.getpixel((left, top - 1)) != BACKGROUND:
        problems.append("the square starts above where it was found")
    # The corner repeats every lcm(232, 254) = 29464 pictures.
    if not any((8 * k) % 1856 == left and (4 * k) % 1016 == top for k in range(1, 29465)):
        problems.append(f"no picture of the null display has its square at ({left},{top})")
    return problems


if __name__ == "__main__":
    found = main(sys.argv[1])
    for problem in found:
        print(problem)
    if not found:
        print("ok")
    sys.exit(1 if found else 0)
