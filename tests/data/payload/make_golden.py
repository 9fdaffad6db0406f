#!/usr/bin/env python3
"""Regenerates the golden payloads in good/ and bad/.

Each file is named after what it holds (good) or its defect (bad). Beside
each good payload, NAME.list is what `vortel-pack list` must print; beside
each bad one, NAME.out is what the failed read prints: the entries listed
before the fault (standard output), then the report (standard error, its
last line); the status is always 2. Frames come from the reference zstd tool.
"""
import os
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from payloads import checksum, entry, frame, indexed, payload, sized_frame  # noqa: E402

HEADER_ERROR = "Error, couldn't find attached data header.\n"
DECODE_ERROR = "Error, couldn't decode attached data.\n"

HERE = os.path.dirname(os.path.abspath(__file__))


def listing(entries):
    return "".join("%d %08x %s\n" % (len(d), checksum(d), n) for n, d in entries)


def write(folder, name, data, expected, suffix):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name + ".payload"), "wb") as f:
        f.write(data)
    with open(os.path.join(HERE, folder, name + suffix), "w", encoding="utf-8", newline="\n") as f:
        f.write(expected)


def good(name, entries, tail=b"", trailer=True, after_frame=b""):
    content = b"".join(entry(n, d) for n, d in entries) + b"\0\0" + tail
    write("good", name, payload(content, trailer) + after_frame, listing(entries), ".list")


def bad(name, data, message):
    write("bad", name, data, message, ".out")


APP = ("app.exe", b"MZ pretend program\n")
good("one-entry", [APP])
good("terminator-only", [])
good("zero-size-entry", [APP, ("empty.txt", b"")])
good("nested-unicode-names", [APP, ("data\\sub\\\u00e9t\u00e9.txt", b"summer"), ("\U0001F600.bin", b"\x00\x01")])
# A start stops at the terminator, but nothing the packer makes looks so:
# list and verify refuse it, after the entries before the fault.
bad("junk-after-terminator", payload(entry(*APP) + b"\0\0" + b"\x07\x00junk", trailer=False) + b"not a frame",
    listing([APP]) + DECODE_ERROR)

bad("magic-wrong", b"ZUX" + frame(entry(*APP) + b"\0\0"), HEADER_ERROR)
bad("magic-short", b"ZU", HEADER_ERROR)
bad("empty-file", b"", HEADER_ERROR)
bad("magic-only-no-frame", b"ZUL", DECODE_ERROR)
bad("frame-garbage", b"ZUL" + bytes(range(200, 256)) * 3, DECODE_ERROR)
full = payload(entry("app.exe", bytes(range(256)) * 40) + b"\0\0", trailer=False)
bad("frame-truncated-in-data", full[: len(full) // 2], DECODE_ERROR)
bad("frame-truncated-at-start", full[:6], DECODE_ERROR)
bad("no-terminator", payload(entry(*APP)), listing([APP]) + DECODE_ERROR)
bad("name-without-end", payload("app.exe".encode("utf-16-le")), DECODE_ERROR)
bad("name-1024-units", payload(entry("n" * 1024, b"x") + b"\0\0"), DECODE_ERROR)
bad("size-beyond-frame", payload(entry("app.exe", b"short", stored_size=1000) + b"\0\0"), DECODE_ERROR)
bad("header-cut-in-size-field", payload("app.exe".encode("utf-16-le") + b"\0\0\x05\0\0"), DECODE_ERROR)
# Names no start could write: list judges them as verify and the launcher do.
bad("name-with-control-character", payload(entry(*APP) + entry("a\x07b.txt", b"x") + b"\0\0"),
    listing([APP]) + DECODE_ERROR)
bad("name-lone-surrogate", payload(entry(*APP) + entry("a\ud800.txt", b"x") + b"\0\0"), listing([APP]) + DECODE_ERROR)
bad("names-differing-in-case", payload(entry(*APP) + entry("Data.txt", b"1") + entry("DATA.TXT", b"2") + b"\0\0"),
    listing([APP, ("Data.txt", b"1")]) + DECODE_ERROR)
bad("file-where-a-folder-is", payload(entry(*APP) + entry("lib", b"1") + entry("lib\\x.dll", b"2") + b"\0\0"),
    listing([APP, ("lib", b"1")]) + DECODE_ERROR)


# Payloads in frames with an index, as this packer writes them: app.exe's
# entry and the header of data.bin in one frame, data.bin's data in a frame
# of its own (flagged as an entry's data), pad.txt and the terminator in a
# third. pad.txt's data happens to read as an entry of its own, so that an
# index lying about data.bin's frame by pad.txt's header would shift the
# stream onto "evil.dll". Each bad-index payload keeps the frames and lies
# in its index (its checksum made anew unless the checksum is the defect):
# list, which decodes in order, shows the three entries, then refuses it as
# verify and every start do.
EVIL = entry("evil.dll", b"MZ not listed") + b"\0\0"
INDEXED = [APP, ("data.bin", bytes(range(256)) * 16), ("pad.txt", EVIL)]
PAD_HEADER = len(entry("pad.txt", b""))


def unsized_frame(content):
    return frame(content)


def indexed_parts(make_data_frame=sized_frame):
    app, data, pad = (entry(*e) for e in INDEXED)
    header = data[:len(data) - len(INDEXED[1][1])]
    first = app + header
    second = INDEXED[1][1]
    third = pad + b"\0\0"
    return [(sized_frame(first), len(first), 0), (make_data_frame(second), len(second), 1),
            (sized_frame(third), len(third), 0)]


def bad_index(name, data, entries=INDEXED):
    bad(name, data, listing(entries) + DECODE_ERROR)


good_rows = indexed_parts()
write("good", "indexed-own-frame", indexed(good_rows), listing(INDEXED), ".list")
short = list(good_rows)
short[1] = (short[1][0], short[1][1] - PAD_HEADER, short[1][2])
bad_index("index-row-short-by-a-header", indexed(short))
bad_index("index-bad-checksum", indexed(good_rows, crc=0x12345678))
bad_index("index-frame-without-content-size", indexed(indexed_parts(unsized_frame)))
skippable = struct.pack("<II", 0x184D2A50, 4) + b"skip"
bad_index("index-lists-a-skippable-frame", indexed(good_rows[:2] + [(skippable, 0, 1)] + good_rows[2:]))
merged = [(good_rows[0][0] + good_rows[1][0], good_rows[0][1] + good_rows[1][1], 0), good_rows[2]]
bad_index("index-merged-rows", indexed(merged))
# A frame that really holds more than the packer's largest frame, flagged as
# data, would make a reader hold that much at once.
HUGE = [APP, ("data.bin", b"\0" * (17 << 20)), ("pad.txt", b"pad")]
app, data, pad = (entry(*e) for e in HUGE)
huge_rows = [(sized_frame(app + data[:-(17 << 20)]), len(app) + len(data) - (17 << 20), 0),
             (sized_frame(b"\0" * (17 << 20)), 17 << 20, 1), (sized_frame(pad + b"\0\0"), len(pad) + 2, 0)]
bad_index("index-frame-over-16-mib", indexed(huge_rows), HUGE)
