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

// Whether data whose CRC-32 (before the 0 rule) is crc matches the stored
// checksum of its entry. A producer that skipped the 0 rule stores 0 for
// data whose CRC-32 really is 0 (an empty file, above all); that is read as
// it was meant. Any other data stored with 0 does not match.
bool data_matches_checksum(uint32_t crc, uint32_t stored);
