#!/usr/bin/env python3
"""Regenerates the golden payloads in good/ and bad/.

Each file is named after what it holds (good) or its defect (bad). Beside
each good payload, NAME.list is what `vortel-pack list` must print; beside
each bad one, NAME.out is what the failed read prints: the entries listed
before the fault (standard output), then the report (standard error, its
last line); the status is always 2. Frames come from the reference zstd tool.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from payloads import checksum, entry, frame, payload  # noqa: E402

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
