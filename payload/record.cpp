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
// flags, versions 1 to 3 no observed time and no facts, versions 1 to 4 no
// empty folders, versions 1 to 5 no boot (their facts are all durable).
static const unsigned char kRecordMagicV1[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '1'};
static const unsigned char kRecordMagicV2[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '2'};
static const unsigned char kRecordMagicV3[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '3'};
static const unsigned char kRecordMagicV4[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '4'};
static const unsigned char kRecordMagicV5[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '5'};
static const unsigned char kRecordMagic[8] = {'V', 'O', 'F', 'R', 'E', 'C', '0', '6'};
enum : size_t {
    kMagicFieldBytes = 8,
    kHashFieldBytes = 8,
    kCountFieldBytes = 8,
    kNameUnitsFieldBytes = 2,
    kSizeFieldBytes = 8,
    kChecksumFieldBytes = 4,
    kFlagsFieldBytes = 1,
    kTimeFieldBytes = 8,
    kVolumeFieldBytes = 4,
    kFileIndexFieldBytes = 8,
    kFactsFieldBytes = kTimeFieldBytes + kVolumeFieldBytes + kFileIndexFieldBytes,
};

static const unsigned kFlagWritten = 1, kFlagListed = 2, kFlagDurable = 4;

// What a record of each version holds beyond names, sizes and checksums.
struct RecordForm {
    bool application;  // the application's name
    bool flags;        // written (and, from version 4, listed)
    bool pending;      // files of earlier payloads still to be removed
    bool facts;        // observed time, each file's listing facts
    bool folders;      // the empty folders the pass made
    bool boot;         // the boot it was written in, facts durable or not
};

// The seed must stay equal to the one in payload_hash_begin, or the two ways of hashing one
// payload would disagree.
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

// Frees the state, so each begin serves one hash and the state must not be used afterwards.
uint64_t payload_hash_end(PayloadHashState* state) {
    uint64_t hash = XXH64_digest(&state->xxh);
    free(state);
    return hash;
}

// Writes a field and steps past it.
static unsigned char* put(unsigned char* out, uint64_t value, size_t bytes) {
    // Only the low bytes of value are kept: 0x0102 in a 2-byte field becomes 02 01.
    write_little_endian(out, value, bytes);
    return out + bytes;
}

// Must agree byte for byte with put_list, because record_build allocates by this sum and put
// checks no bounds. An entry with a 5-unit name takes 2 + 10 + 8 + 4 + 1 + 20 = 45 bytes, so a
// list holding it alone takes 53 with its count.
static size_t list_bytes(const EntryList* list) {
    size_t total = kCountFieldBytes;
    for (size_t i = 0; i < list->count; i++)
        total += kNameUnitsFieldBytes + 2 * wide_length(entry_list_name(list, i)) + kSizeFieldBytes +
                 kChecksumFieldBytes + kFlagsFieldBytes + kFactsFieldBytes;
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
        const EntryInfo* entry = &list->entries[i];
        unsigned flags = (entry->written ? kFlagWritten : 0) | (entry->listed ? kFlagListed : 0) |
                         (entry->listed && entry->durable ? kFlagDurable : 0);
        out = put(out, flags, kFlagsFieldBytes);
        out = put(out, entry->listed ? entry->write_time : 0, kTimeFieldBytes);
        out = put(out, entry->listed ? entry->volume : 0, kVolumeFieldBytes);
        out = put(out, entry->listed ? entry->file_index : 0, kFileIndexFieldBytes);
    }
    return out;
}

static size_t folders_bytes(const EntryList* folders) {
    size_t total = kCountFieldBytes;
    for (size_t i = 0; folders != nullptr && i < folders->count; i++)
        total += kNameUnitsFieldBytes + 2 * wide_length(entry_list_name(folders, i));
    return total;
}

static unsigned char* put_folders(unsigned char* out, const EntryList* folders) {
    out = put(out, folders != nullptr ? folders->count : 0, kCountFieldBytes);
    for (size_t i = 0; folders != nullptr && i < folders->count; i++) {
        const wunit* name = entry_list_name(folders, i);
        size_t units = wide_length(name);
        out = put(out, units, kNameUnitsFieldBytes);
        for (size_t u = 0; u < units; u++) out = put(out, name[u], 2);
    }
    return out;
}

unsigned char* record_build(const EntryList* entries, const EntryList* pending, const EntryList* folders,
                            uint64_t hash, uint64_t observed, uint64_t boot, const wunit* application,
                            size_t* record_bytes) {
    size_t application_units = wide_length(application);
    if (application_units >= kNameCapacityUnits) report_overflow("the application's name");
    size_t total = kMagicFieldBytes + kHashFieldBytes + kTimeFieldBytes + kHashFieldBytes + kNameUnitsFieldBytes +
                   2 * application_units +
                   list_bytes(entries) + list_bytes(pending) + folders_bytes(folders) + kHashFieldBytes;
    unsigned char* record = static_cast<unsigned char*>(malloc(total));
    if (record == nullptr) report_error(kMessageNoMemory);
    unsigned char* out = record;
    memcpy(out, kRecordMagic, kMagicFieldBytes);
    out += kMagicFieldBytes;
    out = put(out, hash, kHashFieldBytes);
    out = put(out, observed, kTimeFieldBytes);
    out = put(out, boot, kHashFieldBytes);
    out = put(out, application_units, kNameUnitsFieldBytes);
    for (size_t u = 0; u < application_units; u++) out = put(out, application[u], 2);
    out = put_list(out, entries);
    out = put_list(out, pending);
    out = put_folders(out, folders);
    out = put(out, XXH64(record, (size_t)(out - record), 0), kHashFieldBytes);
    *record_bytes = total;
    return record;
}

// Reads one list at *at, within body bytes; false for anything malformed.
static bool parse_list(const unsigned char* record, size_t body, size_t* at, const RecordForm* form,
                       EntryList* list, NameFold fold) {
    if (body - *at < kCountFieldBytes) return false;
    uint64_t count = read_little_endian(record + *at, kCountFieldBytes);
    *at += kCountFieldBytes;
    // Room for what the rest of the record can hold at most, so that a
    // list of thousands grows once; a count no record could hold is
    // malformed.
    size_t smallest = kNameUnitsFieldBytes + 2 + kSizeFieldBytes + kChecksumFieldBytes +
                      (form->flags ? (size_t)kFlagsFieldBytes : 0) + (form->facts ? (size_t)kFactsFieldBytes : 0);
    if (count > (body - *at) / smallest) return false;
    entry_list_reserve(list, (size_t)count, (body - *at) + 2 * (size_t)count);
    wunit name[kNameCapacityUnits], folded[kNameCapacityUnits];
    for (uint64_t i = 0; i < count; i++) {
        if (body - *at < kNameUnitsFieldBytes) return false;
        size_t units = (size_t)read_little_endian(record + *at, kNameUnitsFieldBytes);
        *at += kNameUnitsFieldBytes;
        if (units == 0 || units >= kNameCapacityUnits) return false;
        size_t flag_bytes = form->flags ? (size_t)kFlagsFieldBytes : 0;
        size_t fact_bytes = form->facts ? (size_t)kFactsFieldBytes : 0;
        if (body - *at < 2 * units + kSizeFieldBytes + kChecksumFieldBytes + flag_bytes + fact_bytes) return false;
        for (size_t u = 0; u < units; u++) name[u] = (wunit)read_little_endian(record + *at + 2 * u, 2);
        name[units] = 0;
        *at += 2 * units;
        uint64_t size = read_little_endian(record + *at, kSizeFieldBytes);
        uint32_t checksum = (uint32_t)read_little_endian(record + *at + kSizeFieldBytes, kChecksumFieldBytes);
        *at += kSizeFieldBytes + kChecksumFieldBytes;
        unsigned flags = form->flags ? (unsigned)record[*at] : 0;
        *at += flag_bytes;
        unsigned known = form->boot ? kFlagWritten | kFlagListed | kFlagDurable
                         : form->facts ? kFlagWritten | kFlagListed : kFlagWritten;
        if ((flags & ~known) || ((flags & kFlagDurable) && !(flags & kFlagListed))) return false;
        uint64_t write_time = 0, file_index = 0;
        uint32_t volume = 0;
        if (form->facts) {
            write_time = read_little_endian(record + *at, kTimeFieldBytes);
            volume = (uint32_t)read_little_endian(record + *at + kTimeFieldBytes, kVolumeFieldBytes);
            file_index = read_little_endian(record + *at + kTimeFieldBytes + kVolumeFieldBytes, kFileIndexFieldBytes);
            *at += kFactsFieldBytes;
            // Facts are written as zeros when not known.
            if (!(flags & kFlagListed) && (write_time | volume | file_index) != 0) return false;
        }
        // The record decides which files the child is started among and
        // which files are removed: it names nothing the pass itself would
        // not have written (a 0 unit inside would make it another, shorter
        // name).
        if (wide_length(name) != units || !entry_name_is_safe(name) || checksum == 0) return false;
        fold(folded, name);
        if (!entry_list_add(list, name, folded, size, checksum)) return false;
        EntryInfo* entry = &list->entries[list->count - 1];
        entry->written = (flags & kFlagWritten) != 0;
        entry->listed = (flags & kFlagListed) != 0;
        // Before boots were recorded, facts were recorded only once flushed.
        entry->durable = entry->listed && (!form->boot || (flags & kFlagDurable) != 0);
        entry->write_time = write_time;
        entry->volume = volume;
        entry->file_index = file_index;
    }
    return true;
}

// The empty folders at *at: names the pass itself would make.
static bool parse_folders(const unsigned char* record, size_t body, size_t* at, EntryList* folders, NameFold fold) {
    if (body - *at < kCountFieldBytes) return false;
    uint64_t count = read_little_endian(record + *at, kCountFieldBytes);
    *at += kCountFieldBytes;
    if (count > (body - *at) / (kNameUnitsFieldBytes + 2)) return false;
    wunit name[kNameCapacityUnits], folded[kNameCapacityUnits];
    for (uint64_t i = 0; i < count; i++) {
        if (body - *at < kNameUnitsFieldBytes) return false;
        size_t units = (size_t)read_little_endian(record + *at, kNameUnitsFieldBytes);
        *at += kNameUnitsFieldBytes;
        if (units == 0 || units >= kNameCapacityUnits || (body - *at) / 2 < units) return false;
        for (size_t u = 0; u < units; u++) name[u] = (wunit)read_little_endian(record + *at + 2 * u, 2);
        name[units] = 0;
        *at += 2 * units;
        if (wide_length(name) != units || !entry_name_is_safe(name)) return false;
        fold(folded, name);
        if (folders != nullptr && !entry_list_add(folders, name, folded, 0, 0)) return false;
    }
    return true;
}

bool record_parse(const unsigned char* record, size_t record_bytes, uint64_t* hash, uint64_t* observed,
                  uint64_t* boot, wunit* application, EntryList* entries, EntryList* pending, EntryList* folders, NameFold fold) {
    const size_t fixed = kMagicFieldBytes + kHashFieldBytes + kCountFieldBytes + kHashFieldBytes;
    application[0] = 0;
    *observed = 0;
    *boot = 0;
    if (record_bytes < fixed) return false;
    RecordForm form;
    if (memcmp(record, kRecordMagic, kMagicFieldBytes) == 0) form = RecordForm{true, true, true, true, true, true};
    else if (memcmp(record, kRecordMagicV5, kMagicFieldBytes) == 0) form = RecordForm{true, true, true, true, true, false};
    else if (memcmp(record, kRecordMagicV4, kMagicFieldBytes) == 0) form = RecordForm{true, true, true, true, false, false};
    else if (memcmp(record, kRecordMagicV3, kMagicFieldBytes) == 0) form = RecordForm{true, true, true, false, false, false};
    else if (memcmp(record, kRecordMagicV2, kMagicFieldBytes) == 0) form = RecordForm{false, false, true, false, false, false};
    else if (memcmp(record, kRecordMagicV1, kMagicFieldBytes) == 0) form = RecordForm{false, false, false, false, false, false};
    else return false;
    size_t body = record_bytes - kHashFieldBytes;
    if (read_little_endian(record + body, kHashFieldBytes) != XXH64(record, body, 0)) return false;
    *hash = read_little_endian(record + kMagicFieldBytes, kHashFieldBytes);
    size_t at = kMagicFieldBytes + kHashFieldBytes;
    if (form.facts) {
        if (body - at < kTimeFieldBytes) return false;
        *observed = read_little_endian(record + at, kTimeFieldBytes);
        at += kTimeFieldBytes;
    }
    if (form.boot) {
        if (body - at < kHashFieldBytes) return false;
        *boot = read_little_endian(record + at, kHashFieldBytes);
        at += kHashFieldBytes;
    }
    if (form.application) {
        if (body - at < kNameUnitsFieldBytes) return false;
        size_t units = (size_t)read_little_endian(record + at, kNameUnitsFieldBytes);
        at += kNameUnitsFieldBytes;
        if (units >= kNameCapacityUnits || body - at < 2 * units) return false;
        for (size_t u = 0; u < units; u++) application[u] = (wunit)read_little_endian(record + at + 2 * u, 2);
        application[units] = 0;
        at += 2 * units;
    }
    if (!parse_list(record, body, &at, &form, entries, fold) || entries->count == 0) return false;
    if (form.pending && !parse_list(record, body, &at, &form, pending, fold)) return false;
    if (form.folders && !parse_folders(record, body, &at, folders, fold)) return false;
    return at == body;
}
