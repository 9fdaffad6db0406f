// The entries' checksum: CRC-32 (ISO-HDLC, zlib's crc32 started from 0),
// with 0 replaced by 1 because 0 means "no usable file".
#pragma once

#include <stdint.h>

// CRC-32 of any number of bytes, before the 0 rule.
uint32_t crc32_of(const void* data, uint64_t length);

// CRC-32 of the bytes, or 1 where that comes out as 0.
uint32_t entry_checksum(const void* data, uint64_t length);

// Same, for a checksum computed by parts with crc32_update.
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length);
uint32_t checksum_from_crc(uint32_t crc);
