"""Payloads built byte by byte for tests, frames from the reference zstd tool.

Unlike the packer, these builders write whatever they are given: unsafe
names, wrong checksums, missing terminators."""
import struct
import subprocess
import zlib

HEADER_ERROR = b"Error, couldn't find attached data header.\n"
DECODE_ERROR = b"Error, couldn't decode attached data.\n"
# The launcher's, which says on the same line what to do about it.
LAUNCHER_DECODE_ERROR = b"Error, couldn't decode attached data. The executable is damaged: download it or build it again.\n"


def frame(content):
    return subprocess.run(["zstd", "-q", "-c", "-3", "--no-check"], input=content,
                          capture_output=True, check=True).stdout


def sized_frame(content):
    """A frame with its content size in its header, as this packer writes."""
    return subprocess.run(["zstd", "-q", "-c", "-3", "--no-check", "--stream-size=%d" % len(content)],
                          input=content, capture_output=True, check=True).stdout


def indexed(rows, crc=None):
    """A payload of the frames given with an index of them: rows are (frame
    bytes, content size, flags) as the index is to say; crc replaces the
    index's checksum when given."""
    body = b"ZUL" + b"".join(r[0] for r in rows)
    listed = b"ZULF" + struct.pack("<I", len(rows)) + b"".join(struct.pack("<IIB", len(r[0]), r[1], r[2]) for r in rows)
    whole = 8 + len(listed) + 8
    body += struct.pack("<II", 0x184D2A5E, whole - 8) + listed + struct.pack(
        "<II", (zlib.crc32(listed) & 0xFFFFFFFF) if crc is None else crc, whole)
    return body + b"\0" * 7 + struct.pack("<Q", len(body) + 15 - 8)


def indexed_entries_payload(entries, own_from=64 << 10):
    """entries: [(name, data)]. The data of each entry of own_from bytes or
    more in a frame of its own, flagged as an entry's data; the rest shared."""
    rows, shared = [], b""
    for name, data in entries:
        head = entry(name, data)[:-len(data)] if data else entry(name, data)
        if len(data) >= own_from:
            shared += head
            rows.append((sized_frame(shared), len(shared), 0))
            rows.append((sized_frame(data), len(data), 1))
            shared = b""
        else:
            shared += head + data
    shared += b"\0\0"
    rows.append((sized_frame(shared), len(shared), 0))
    return indexed(rows)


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
