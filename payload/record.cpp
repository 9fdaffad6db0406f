#include "payload/record.h"

#include <stdlib.h>
#include <string.h>

#define XXH_INLINE_ALL
#include "xxhash.h"

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/format.h"
#include "payload/names.h"

const char kRecordName[] = "~vortel-onefile.record";

static const unsigned char kRecordMagic[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '1'};
enum : size_t {
    kMagicFieldBytes = 8,
    kHashFieldBytes = 8,
    kCountFieldBytes = 8,
    kNameUnitsFieldBytes = 2,
    kSizeFieldBytes = 8,
    kChecksumFieldBytes = 4,
};

uint64_t payload_hash(const unsigned char* resource, uint64_t length) {
    return XXH64(resource, (size_t)length, 0);
}

// Writes a field and steps past it.
static unsigned char* put(unsigned char* out, uint64_t value, size_t bytes) {
    write_little_endian(out, value, bytes);
    return out + bytes;
}

unsigned char* record_build(const EntryList* entries, uint64_t hash, size_t* record_bytes) {
    size_t total = kMagicFieldBytes + kHashFieldBytes + kCountFieldBytes + kHashFieldBytes;
    for (size_t i = 0; i < entries->count; i++)
        total += kNameUnitsFieldBytes + 2 * wide_length(entry_list_name(entries, i)) + kSizeFieldBytes +
                 kChecksumFieldBytes;
    unsigned char* record = static_cast<unsigned char*>(malloc(total));
    if (record == nullptr) report_error(kMessageNoMemory);
    unsigned char* out = record;
    memcpy(out, kRecordMagic, kMagicFieldBytes);
    out += kMagicFieldBytes;
    out = put(out, hash, kHashFieldBytes);
    out = put(out, entries->count, kCountFieldBytes);
    for (size_t i = 0; i < entries->count; i++) {
        const wunit* name = entry_list_name(entries, i);
        size_t units = wide_length(name);
        out = put(out, units, kNameUnitsFieldBytes);
        for (size_t u = 0; u < units; u++) out = put(out, name[u], 2);
        out = put(out, entries->entries[i].size, kSizeFieldBytes);
        out = put(out, entries->entries[i].checksum, kChecksumFieldBytes);
    }
    out = put(out, XXH64(record, (size_t)(out - record), 0), kHashFieldBytes);
    *record_bytes = total;
    return record;
}

bool record_parse(const unsigned char* record, size_t record_bytes, uint64_t hash, EntryList* entries) {
    const size_t fixed = kMagicFieldBytes + kHashFieldBytes + kCountFieldBytes + kHashFieldBytes;
    if (record_bytes < fixed || memcmp(record, kRecordMagic, kMagicFieldBytes) != 0) return false;
    size_t body = record_bytes - kHashFieldBytes;
    if (read_little_endian(record + body, kHashFieldBytes) != XXH64(record, body, 0)) return false;
    if (read_little_endian(record + kMagicFieldBytes, kHashFieldBytes) != hash) return false;
    uint64_t count = read_little_endian(record + kMagicFieldBytes + kHashFieldBytes, kCountFieldBytes);
    size_t at = kMagicFieldBytes + kHashFieldBytes + kCountFieldBytes;
    static wunit name[kNameCapacityUnits];
    for (uint64_t i = 0; i < count; i++) {
        if (body - at < kNameUnitsFieldBytes) return false;
        size_t units = (size_t)read_little_endian(record + at, kNameUnitsFieldBytes);
        at += kNameUnitsFieldBytes;
        if (units == 0 || units >= kNameCapacityUnits) return false;
        if (body - at < 2 * units + kSizeFieldBytes + kChecksumFieldBytes) return false;
        for (size_t u = 0; u < units; u++) name[u] = (wunit)read_little_endian(record + at + 2 * u, 2);
        name[units] = 0;
        at += 2 * units;
        uint64_t size = read_little_endian(record + at, kSizeFieldBytes);
        uint32_t checksum = (uint32_t)read_little_endian(record + at + kSizeFieldBytes, kChecksumFieldBytes);
        at += kSizeFieldBytes + kChecksumFieldBytes;
        // The record decides which files the child is started among: it
        // names nothing the pass itself would not have written.
        if (!entry_name_is_safe(name) || checksum == 0) return false;
        if (!entry_list_add(entries, name, name, size, checksum)) return false;
    }
    return at == body && count > 0;
}
