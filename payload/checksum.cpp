#include "payload/checksum.h"

#include <zlib.h>

uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // zlib counts in uInt; files of 4 GiB and more go through in slices.
    const uint64_t kSlice = 1u << 30;
    while (length > 0) {
        uInt n = (uInt)(length < kSlice ? length : kSlice);
        crc = (uint32_t)crc32(crc, bytes, n);
        bytes += n;
        length -= n;
    }
    return crc;
}

uint32_t crc32_of(const void* data, uint64_t length) { return crc32_update(0, data, length); }

uint32_t checksum_from_crc(uint32_t crc) { return crc == 0 ? 1 : crc; }

uint32_t entry_checksum(const void* data, uint64_t length) {
    return checksum_from_crc(crc32_of(data, length));
}
