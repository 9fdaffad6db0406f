#include "payload/record.h"

#include <stdlib.h>
#include <string.h>

#define XXH_INLINE_ALL
#include "xxhash.h"

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/format.h"
#include "payload/names.h"


// Version 1 records, written by earlier launchers, have no list of files
// still to be removed; they are read as having none.
static const unsigned char kRecordMagicV1[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '1'};
static const unsigned char kRecordMagic[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '2'};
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

static size_t list_bytes(const EntryList* list) {
    size_t total = kCountFieldBytes;
    for (size_t i = 0; i < list->count; i++)
        total += kNameUnitsFieldBytes + 2 * wide_length(entry_list_name(list, i)) + kSizeFieldBytes +
                 kChecksumFieldBytes;
    return total;
}

static unsigned char* put_list(unsigned char* out, const EntryList* list) {
    out = put(out, list->count, kCountFieldBytes);
    for (size_t i = 0; i < list->count; i++) {
        const wunit* name = entry_list_name(list, i);
        size_t units = wide_length(name);
        out = put(out, units, kNameUnitsFieldBytes);
        for (size_t u = 0; u < units; u++) out = put(out, name[u], 2);
        out = put(out, list->entries[i].size, kSizeFieldBytes);
        out = put(out, list->entries[i].checksum, kChecksumFieldBytes);
    }
    return out;
}

unsigned char* record_build(const EntryList* entries, const EntryList* pending, uint64_t hash,
                            size_t* record_bytes) {
    size_t total = kMagicFieldBytes + kHashFieldBytes + list_bytes(entries) + list_bytes(pending) + kHashFieldBytes;
    unsigned char* record = static_cast<unsigned char*>(malloc(total));
    if (record == nullptr) report_error(kMessageNoMemory);
    unsigned char* out = record;
    memcpy(out, kRecordMagic, kMagicFieldBytes);
    out += kMagicFieldBytes;
    out = put(out, hash, kHashFieldBytes);
    out = put_list(out, entries);
    out = put_list(out, pending);
    out = put(out, XXH64(record, (size_t)(out - record), 0), kHashFieldBytes);
    *record_bytes = total;
    return record;
}

// Reads one list at *at, within body bytes; false for anything malformed.
static bool parse_list(const unsigned char* record, size_t body, size_t* at, EntryList* list) {
    if (body - *at < kCountFieldBytes) return false;
    uint64_t count = read_little_endian(record + *at, kCountFieldBytes);
    *at += kCountFieldBytes;
    static wunit name[kNameCapacityUnits];
    for (uint64_t i = 0; i < count; i++) {
        if (body - *at < kNameUnitsFieldBytes) return false;
        size_t units = (size_t)read_little_endian(record + *at, kNameUnitsFieldBytes);
        *at += kNameUnitsFieldBytes;
        if (units == 0 || units >= kNameCapacityUnits) return false;
        if (body - *at < 2 * units + kSizeFieldBytes + kChecksumFieldBytes) return false;
        for (size_t u = 0; u < units; u++) name[u] = (wunit)read_little_endian(record + *at + 2 * u, 2);
        name[units] = 0;
        *at += 2 * units;
        uint64_t size = read_little_endian(record + *at, kSizeFieldBytes);
        uint32_t checksum = (uint32_t)read_little_endian(record + *at + kSizeFieldBytes, kChecksumFieldBytes);
        *at += kSizeFieldBytes + kChecksumFieldBytes;
        // The record decides which files the child is started among and
        // which files are removed: it names nothing the pass itself would
        // not have written.
        if (!entry_name_is_safe(name) || checksum == 0) return false;
        if (!entry_list_add(list, name, name, size, checksum)) return false;
    }
    return true;
}

bool record_parse(const unsigned char* record, size_t record_bytes, uint64_t* hash, EntryList* entries,
                  EntryList* pending) {
    const size_t fixed = kMagicFieldBytes + kHashFieldBytes + kCountFieldBytes + kHashFieldBytes;
    if (record_bytes < fixed) return false;
    bool version_1 = memcmp(record, kRecordMagicV1, kMagicFieldBytes) == 0;
    if (!version_1 && memcmp(record, kRecordMagic, kMagicFieldBytes) != 0) return false;
    size_t body = record_bytes - kHashFieldBytes;
    if (read_little_endian(record + body, kHashFieldBytes) != XXH64(record, body, 0)) return false;
    *hash = read_little_endian(record + kMagicFieldBytes, kHashFieldBytes);
    size_t at = kMagicFieldBytes + kHashFieldBytes;
    if (!parse_list(record, body, &at, entries) || entries->count == 0) return false;
    if (!version_1 && !parse_list(record, body, &at, pending)) return false;
    return at == body;
}
