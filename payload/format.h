// Layout of the attached payload.
//
// The payload is resource RT_RCDATA 27 of the launcher's own executable:
// the three bytes "ZUL", then zstd frames, then trailing bytes that are
// never read while decoding. The frames' contents, one after another, are a
// flat run of entries
//
//     name      UTF-16LE units ending in one 0 unit (1 to 1023 units before it)
//     size      8 bytes, unsigned little-endian: number of data bytes
//     checksum  4 bytes, unsigned little-endian: CRC-32 of the data, never 0
//     data      size bytes
//
// closed by an empty name (a lone 0 unit). The first entry is the program
// to start. Nothing after the terminator is read. Payloads of this packer
// have independent frames with an index after them (payload/frame_index.h);
// those of earlier ones have a single frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
    kPayloadResourceType = 10,  // RT_RCDATA
    kPayloadResourceId = 27,
};

enum : size_t {
    kMagicBytes = 3,
    kEntrySizeFieldBytes = 8,
    kEntryChecksumFieldBytes = 4,
    kTerminatorBytes = 2,  // the empty name closing the entries
};

extern const unsigned char kPayloadMagic[kMagicBytes];  // "ZUL"

// The single frame as earlier packers wrote it: no dictionary, no content
// size, no checksum, not single-segment, window log 27 (128 MiB), which is
// exactly the default limit of zstd's decoder. Every frame of a payload
// stays within that window.
enum : int { kFrameWindowLog = 27 };

// The bytes written after the frame: seven zeros, then the 64-bit
// little-endian count of the whole payload minus 8.
enum : size_t { kTrailerBytes = 15 };

// Every number in the payload, the folder's record and the PE headers the
// packer writes is little-endian: count bytes of it (at most 8).
uint64_t read_little_endian(const unsigned char* bytes, size_t count);
void write_little_endian(unsigned char* bytes, uint64_t value, size_t count);

// True when the resource starts with the magic.
bool payload_has_magic(const unsigned char* resource, uint64_t length);
