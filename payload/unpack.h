// The unpacking pass: makes the target directory hold every file of the
// payload, writing only files that are missing or whose CRC-32 differs.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "payload/stream.h"

enum : uint64_t { kCopyChunkBytes = 32768 };

// Walks every entry up to the terminator. child_path (kPathCapacityUnits)
// receives the full path of the first entry, or stays empty when there is
// none. Errors end the process.
void unpack_payload(PayloadStream* stream, const wunit* target_directory, wunit* child_path);

// CRC-32 of the file at path, 1 in place of 0, or 0 when there is no
// usable file (missing, unreadable, empty).
uint32_t file_checksum(const wunit* path);
