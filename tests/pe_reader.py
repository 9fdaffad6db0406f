"""A small reader of PE32+ files for tests, written from the PE/COFF format
description and independent of the packer's writer: headers, sections,
the resource tree, base relocations and the header checksum."""
import struct


class Pe:
    def __init__(self, data):
        self.data = data
        assert data[:2] == b"MZ", "no MZ header"
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[self.pe:self.pe + 4] == b"PE\0\0", "no PE signature"
        self.section_count, = struct.unpack_from("<H", data, self.pe + 6)
        optional_size, = struct.unpack_from("<H", data, self.pe + 20)
        self.optional = self.pe + 24
        assert struct.unpack_from("<H", data, self.optional)[0] == 0x20B, "not PE32+"
        self.subsystem, = struct.unpack_from("<H", data, self.optional + 68)
        self.size_of_image, = struct.unpack_from("<I", data, self.optional + 56)
        self.image_base, = struct.unpack_from("<Q", data, self.optional + 24)
        self.checksum_offset = self.optional + 64
        self.checksum, = struct.unpack_from("<I", data, self.checksum_offset)
        count, = struct.unpack_from("<I", data, self.optional + 108)
        self.directories = [struct.unpack_from("<II", data, self.optional + 112 + 8 * i) for i in range(count)]
        self.sections = []
        table = self.optional + optional_size
        for i in range(self.section_count):
            name, vsize, va, rsize, rptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), vsize, va, rsize, rptr))

    def offset(self, rva):
        for _, vsize, va, rsize, rptr in self.sections:
            if va <= rva < va + max(vsize, rsize):
                return rptr + rva - va
        raise ValueError("RVA %#x outside every section" % rva)

    def computed_checksum(self):
        """As Windows computes it: 16-bit sums with carries folded, the field
        itself as zero, plus the file's length."""
        data = bytearray(self.data)
        data[self.checksum_offset:self.checksum_offset + 4] = b"\0\0\0\0"
        if len(data) % 2:
            data.append(0)
        total = 0
        for (word,) in struct.iter_unpack("<H", bytes(data)):
            total += word
            total = (total & 0xFFFF) + (total >> 16)
        return ((total & 0xFFFF) + (total >> 16) + len(self.data)) & 0xFFFFFFFF

    def resources(self):
        """{(type, name, language): bytes}; types and names are numbers or strings."""
        rva, size = self.directories[2]
        if rva == 0:
            return {}
        base = self.offset(rva)
        found = {}

        def key(raw):
            if raw & 0x80000000:
                at = base + (raw & 0x7FFFFFFF)
                length, = struct.unpack_from("<H", self.data, at)
                return self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            return raw

        def walk(directory, path):
            named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                here = path + [key(name) if len(path) < 2 else name]
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, here)
                else:
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(data_rva)
                    found[tuple(here)] = self.data[start:start + data_size]

        walk(0, [])
        return found

    def relocated(self, new_base):
        """(image, fixed-up addresses): the image as the loader would map it
        at new_base, sections laid out at their addresses and every base
        relocation applied. Raises on
        anything a loader could not apply: a block or fixup outside the
        image, or a fixup kind other than the 64-bit one (and padding)."""
        image = bytearray(self.size_of_image)
        image[:self.sections[0][4]] = self.data[:self.sections[0][4]]
        for _, vsize, va, rsize, rptr in self.sections:
            image[va:va + min(vsize, rsize)] = self.data[rptr:rptr + min(vsize, rsize)]
        rva, size = self.directories[5]
        delta = new_base - self.image_base
        at, end, fixups = rva, rva + size, []
        while at < end:
            page, block = struct.unpack_from("<II", image, at)
            if block < 8 or at + block > end or page >= self.size_of_image:
                raise ValueError("relocation block at %#x: page %#x, size %d" % (at, page, block))
            for (entry,) in struct.iter_unpack("<H", bytes(image[at + 8:at + block])):
                kind, target = entry >> 12, page + (entry & 0xFFF)
                if kind == 0:  # padding
                    continue
                if kind != 10 or target + 8 > self.size_of_image:
                    raise ValueError("fixup kind %d at %#x" % (kind, target))
                value, = struct.unpack_from("<Q", image, target)
                struct.pack_into("<Q", image, target, (value + delta) & 0xFFFFFFFFFFFFFFFF)
                fixups.append(target)
            at += block
        return image, fixups
