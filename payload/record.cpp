#include "payload/record.h"

#include <stdlib.h>
#include <string.h>

#define XXH_INLINE_ALL
#include "xxhash.h"

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/format.h"
#include "payload/names.h"


// Records of earlier launchers: version 1 has no list of files still to be
// removed (read as having none), versions 1 and 2 no application and no
// flags.
static const unsigned char kRecordMagicV1[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '1'};
static const unsigned char kRecordMagicV2[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '2'};
static const unsigned char kRecordMagic[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '3'};
enum : size_t {
    kMagicFieldBytes = 8,
    kHashFieldBytes = 8,
    kCountFieldBytes = 8,
    kNameUnitsFieldBytes = 2,
    kSizeFieldBytes = 8,
    kChecksumFieldBytes = 4,
    kFlagsFieldBytes = 1,
};

enum : unsigned { kFlagWritten = 1 };

uint64_t payload_hash(const unsigned char* resource, uint64_t length) {
    return XXH64(resource, (size_t)length, 0);
}

struct PayloadHashState {
    XXH64_state_t xxh;
};

PayloadHashState* payload_hash_begin() {
    PayloadHashState* state = static_cast<PayloadHashState*>(malloc(sizeof(PayloadHashState)));
    if (state == nullptr) report_error(kMessageNoMemory);
    XXH64_reset(&state->xxh, 0);
    return state;
}

void payload_hash_update(PayloadHashState* state, const void* data, size_t length) {
    XXH64_update(&state->xxh, data, length);
}

uint64_t payload_hash_end(PayloadHashState* state) {
    uint64_t hash = XXH64_digest(&state->xxh);
    free(state);
    return hash;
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
                 kChecksumFieldBytes + kFlagsFieldBytes;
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
        out = put(out, list->entries[i].written ? kFlagWritten : 0, kFlagsFieldBytes);
    }
    return out;
}

unsigned char* record_build(const EntryList* entries, const EntryList* pending, uint64_t hash,
                            const wunit* application, size_t* record_bytes) {
    size_t application_units = wide_length(application);
    if (application_units >= kNameCapacityUnits) report_overflow("the application's name");
    size_t total = kMagicFieldBytes + kHashFieldBytes + kNameUnitsFieldBytes + 2 * application_units +
                   list_bytes(entries) + list_bytes(pending) + kHashFieldBytes;
    unsigned char* record = static_cast<unsigned char*>(malloc(total));
    if (record == nullptr) report_error(kMessageNoMemory);
    unsigned char* out = record;
    memcpy(out, kRecordMagic, kMagicFieldBytes);
    out += kMagicFieldBytes;
    out = put(out, hash, kHashFieldBytes);
    out = put(out, application_units, kNameUnitsFieldBytes);
    for (size_t u = 0; u < application_units; u++) out = put(out, application[u], 2);
    out = put_list(out, entries);
    out = put_list(out, pending);
    out = put(out, XXH64(record, (size_t)(out - record), 0), kHashFieldBytes);
    *record_bytes = total;
    return record;
}

// Reads one list at *at, within body bytes; false for anything malformed.
static bool parse_list(const unsigned char* record, size_t body, size_t* at, bool has_flags, EntryList* list) {
    if (body - *at < kCountFieldBytes) return false;
    uint64_t count = read_little_endian(record + *at, kCountFieldBytes);
    *at += kCountFieldBytes;
    static wunit name[kNameCapacityUnits];
    for (uint64_t i = 0; i < count; i++) {
        if (body - *at < kNameUnitsFieldBytes) return false;
        size_t units = (size_t)read_little_endian(record + *at, kNameUnitsFieldBytes);
        *at += kNameUnitsFieldBytes;
        if (units == 0 || units >= kNameCapacityUnits) return false;
        size_t flag_bytes = has_flags ? kFlagsFieldBytes : 0;
        if (body - *at < 2 * units + kSizeFieldBytes + kChecksumFieldBytes + flag_bytes) return false;
        for (size_t u = 0; u < units; u++) name[u] = (wunit)read_little_endian(record + *at + 2 * u, 2);
        name[units] = 0;
        *at += 2 * units;
        uint64_t size = read_little_endian(record + *at, kSizeFieldBytes);
        uint32_t checksum = (uint32_t)read_little_endian(record + *at + kSizeFieldBytes, kChecksumFieldBytes);
        *at += kSizeFieldBytes + kChecksumFieldBytes;
        unsigned flags = has_flags ? (unsigned)record[*at] : 0;
        *at += flag_bytes;
        if (flags & ~(unsigned)kFlagWritten) return false;
        // The record decides which files the child is started among and
        // which files are removed: it names nothing the pass itself would
        // not have written.
        if (!entry_name_is_safe(name) || checksum == 0) return false;
        if (!entry_list_add(list, name, name, size, checksum)) return false;
        list->entries[list->count - 1].written = (flags & kFlagWritten) != 0;
    }
    return true;
}

bool record_parse(const unsigned char* record, size_t record_bytes, uint64_t* hash, wunit* application,
                  EntryList* entries, EntryList* pending) {
    const size_t fixed = kMagicFieldBytes + kHashFieldBytes + kCountFieldBytes + kHashFieldBytes;
    application[0] = 0;
    if (record_bytes < fixed) return false;
    bool version_1 = memcmp(record, kRecordMagicV1, kMagicFieldBytes) == 0;
    bool version_2 = memcmp(record, kRecordMagicV2, kMagicFieldBytes) == 0;
    if (!version_1 && !version_2 && memcmp(record, kRecordMagic, kMagicFieldBytes) != 0) return false;
    bool current = !version_1 && !version_2;
    size_t body = record_bytes - kHashFieldBytes;
    if (read_little_endian(record + body, kHashFieldBytes) != XXH64(record, body, 0)) return false;
    *hash = read_little_endian(record + kMagicFieldBytes, kHashFieldBytes);
    size_t at = kMagicFieldBytes + kHashFieldBytes;
    if (current) {
        if (body - at < kNameUnitsFieldBytes) return false;
        size_t units = (size_t)read_little_endian(record + at, kNameUnitsFieldBytes);
        at += kNameUnitsFieldBytes;
        if (units >= kNameCapacityUnits || body - at < 2 * units) return false;
        for (size_t u = 0; u < units; u++) application[u] = (wunit)read_little_endian(record + at + 2 * u, 2);
        application[units] = 0;
        at += 2 * units;
    }
    if (!parse_list(record, body, &at, current, entries) || entries->count == 0) return false;
    if (!version_1 && !parse_list(record, body, &at, current, pending)) return false;
    return at == body;
}
