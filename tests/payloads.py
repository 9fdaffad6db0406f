"""Payloads built byte by byte for tests, frames from the reference zstd tool.

Unlike the packer, these builders write whatever they are given: unsafe
names, wrong checksums, missing terminators."""
import struct
import subprocess
import zlib

HEADER_ERROR = b"Error, couldn't find attached data header.\n"
DECODE_ERROR = b"Error, couldn't decode attached data.\n"


def frame(content):
    return subprocess.run(["zstd", "-q", "-c", "-3", "--no-check"], input=content,
                          capture_output=True, check=True).stdout


def frame_index(payload):
    """The frames a payload's index lists: (offset, compressed, content,
    flags) each, from the index before the trailer; None without one."""
    end = len(payload) - 15
    whole = struct.unpack("<I", payload[end - 4:end])[0]
    head = end - whole
    if whole < 24 or head < 3 or payload[head:head + 4] != struct.pack("<I", 0x184D2A5E) or \
            payload[head + 8:head + 12] != b"ZULF":
        return None
    count = struct.unpack("<I", payload[head + 12:head + 16])[0]
    if (zlib.crc32(payload[head + 8:head + 16 + 9 * count]) & 0xFFFFFFFF) != \
            struct.unpack("<I", payload[head + 16 + 9 * count:head + 20 + 9 * count])[0]:
        return None
    frames, offset = [], 3
    for i in range(count):
        compressed, content, flags = struct.unpack("<IIB", payload[head + 16 + 9 * i:head + 25 + 9 * i])
        frames.append((offset, compressed, content, flags))
        offset += compressed
    assert offset == head, "the frames do not reach the index"
    return frames


def checksum(data):
    return zlib.crc32(data) or 1


def entry(name, data, stored_checksum=None, stored_size=None):
    size = len(data) if stored_size is None else stored_size
    crc = checksum(data) if stored_checksum is None else stored_checksum
    return name.encode("utf-16-le", "surrogatepass") + b"\0\0" + struct.pack("<QI", size, crc) + data


def payload(content, trailer=True):
    body = b"ZUL" + frame(content)
    if trailer:
        body += b"\0" * 7 + struct.pack("<Q", len(body) + 15 - 8)
    return body


def entries_payload(entries):
    """entries: [(name, data)] or [(name, data, stored_checksum)]."""
    return payload(b"".join(entry(*e) for e in entries) + b"\0\0")


def tiny_program(subsystem=2, dll=False, tail=b"", resources=None):
    """The headers of an x86-64 Windows program and nothing else: enough for
    the packer to tell its kind (GUI 2, console 3; or a DLL), never run.
    resources, when given, is the content of a resource section (at RVA
    0x1000, file offset 0x200) that the resource directory points at."""
    pe = 0x40
    dos = b"MZ" + b"\0" * (0x3C - 2) + struct.pack("<I", pe)
    characteristics = 0x0022 | (0x2000 if dll else 0)
    sections = 0 if resources is None else 1
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, sections, 0, 0, 0, 240, characteristics)
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<H", optional, 68, subsystem)
    struct.pack_into("<I", optional, 108, 16)
    if resources is None:
        return dos + coff + bytes(optional) + tail
    struct.pack_into("<II", optional, 112 + 2 * 8, 0x1000, len(resources))
    section = b".rsrc\0\0\0" + struct.pack("<IIIIIIHHI", len(resources), 0x1000, len(resources), 0x200, 0, 0, 0, 0,
                                           0x40000040)
    headers = dos + coff + bytes(optional) + section
    return headers + b"\0" * (0x200 - len(headers)) + resources + tail
