// The payload's fixed bytes and its little-endian numbers.
#include "payload/format.h"

#include <string.h>

const unsigned char kPayloadMagic[kMagicBytes] = {'Z', 'U', 'L'};

bool payload_has_magic(const unsigned char* resource, uint64_t length) {
    return resource != nullptr && length >= kMagicBytes && memcmp(resource, kPayloadMagic, kMagicBytes) == 0;
}

uint64_t read_little_endian(const unsigned char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; i--) value = (value << 8) | bytes[i - 1];
    return value;
}

void write_little_endian(unsigned char* bytes, uint64_t value, size_t count) {
    for (size_t i = 0; i < count; i++) bytes[i] = (unsigned char)(value >> (8 * i));
}
