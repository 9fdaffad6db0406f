// The checksum of a file on disk, as the entries store it: CRC-32 with 1
// in place of 0, and 0 for no usable file. Used by the pass (is the file
// already there?), the warm check and the removal of old files.
#pragma once

#include <stdint.h>

#include "common/wide.h"

enum : uint64_t { kChecksumChunkBytes = 1 << 18 };

// CRC-32 of the file at path, 1 in place of 0, or 0 when there is no
// usable file (missing, unreadable, empty).
uint32_t file_checksum(const wunit* path);

// The same, but 0 without reading anything when the file's length is not
// size. buffer has kChecksumChunkBytes bytes (one per thread).
uint32_t file_checksum_of_size(const wunit* path, uint64_t size, unsigned char* buffer);

// The same for a file already open for reading, read from its current
// position (the start); size may be ~0 for any length.
uint32_t checksum_open_file(void* file, uint64_t size, unsigned char* buffer);
