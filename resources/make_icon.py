#!/usr/bin/env python3
"""Draws the launcher's icon (resources/vortel.ico): a 32x32 32-bit icon,
a dark rounded square with a light "V" and a small folded corner."""
import os
import struct


def pixel(x, y):
    inside = 2 <= x <= 29 and 2 <= y <= 29 and not ((x < 4 or x > 27) and (y < 4 or y > 27))
    if not inside:
        return (0, 0, 0, 0)
    if x >= 22 and y <= 9 and (x - 22) > y - 2:
        return (0xd8, 0xe4, 0xf0, 0xff)  # folded corner
    # The V: two strokes from the top corners down to the bottom middle.
    for cx0 in (8, 24):
        t = (y - 7) / 18.0
        if 0 <= t <= 1:
            cx = cx0 + (16 - cx0) * t
            if abs(x - cx) < 2.2:
                return (0xf5, 0xf5, 0xf5, 0xff)
    return (0x2a, 0x4d, 0x8f, 0xff)


def main():
    size = 32
    rows = []
    for y in range(size - 1, -1, -1):  # bottom-up
        row = b""
        for x in range(size):
            r, g, b, a = pixel(x, y)
            row += bytes((b, g, r, a))
        rows.append(row)
    xor = b"".join(rows)
    and_mask = b"\0" * (4 * size)  # 32 bits a row, all opaque; alpha decides
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    image = header + xor + and_mask
    icon = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 22) + image
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "vortel.ico"), "wb") as f:
        f.write(icon)


if __name__ == "__main__":
    main()
