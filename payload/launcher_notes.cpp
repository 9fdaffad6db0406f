#include "payload/launcher_notes.h"

#include <string.h>

#include "payload/format.h"
#include "payload/names.h"

static const unsigned char kVouchMagic[8] = {'V', 'O', 'F', 'V', 'C', 'H', '0', '1'};

size_t journal_note(unsigned char* out, const wunit* name, uint64_t size, uint32_t checksum) {
    size_t units = wide_length(name);
    write_little_endian(out, units, 2);
    for (size_t u = 0; u < units; u++) write_little_endian(out + 2 + 2 * u, name[u], 2);
    size_t at = 2 + 2 * units;
    write_little_endian(out + at, size, 8);
    write_little_endian(out + at + 8, checksum, 4);
    return at + 12;
}

bool read_journal_notes(const unsigned char* bytes, size_t length, JournalNote note, void* context) {
    wunit name[kNameCapacityUnits];
    for (size_t at = 0; length - at >= kJournalNoteFixedBytes;) {
        size_t units = (size_t)read_little_endian(bytes + at, 2);
        if (units == 0 || units >= kNameCapacityUnits || length - at < kJournalNoteFixedBytes + 2 * units)
            break;  // cut short by a kill: the notes before it stand
        for (size_t u = 0; u < units; u++) name[u] = (wunit)read_little_endian(bytes + at + 2 + 2 * u, 2);
        name[units] = 0;
        uint64_t size = read_little_endian(bytes + at + 2 + 2 * units, 8);
        uint32_t checksum = (uint32_t)read_little_endian(bytes + at + 2 + 2 * units + 8, 4);
        at += kJournalNoteFixedBytes + 2 * units;
        // A 0 unit inside would make it another, shorter name.
        if (wide_length(name) != units || !entry_name_is_safe(name)) return false;
        note(context, name, size, checksum);
    }
    return true;
}

size_t vouch_bytes(size_t record_bytes, size_t count) {
    return kVouchHeadBytes + record_bytes + count;
}

void write_vouch(unsigned char* out, const VouchHead* head, const unsigned char* record, size_t record_bytes,
                 const bool* marks, size_t count) {
    memcpy(out, kVouchMagic, 8);
    out[8] = head->record_present ? 1 : 0;
    write_little_endian(out + 9, head->record_file_index, 8);
    write_little_endian(out + 17, head->record_write_time, 8);
    write_little_endian(out + 25, record_bytes, 8);
    memcpy(out + kVouchHeadBytes, record, record_bytes);
    for (size_t i = 0; i < count; i++) out[kVouchHeadBytes + record_bytes + i] = marks[i] ? 1 : 0;
}

bool read_vouch(const unsigned char* bytes, size_t length, VouchHead* head, const unsigned char** record,
                size_t* record_bytes, const unsigned char** marks, size_t* marks_bytes) {
    if (bytes == nullptr || length < kVouchHeadBytes || memcmp(bytes, kVouchMagic, 8) != 0 || bytes[8] > 1)
        return false;
    uint64_t recorded = read_little_endian(bytes + 25, 8);
    if (recorded > length - kVouchHeadBytes) return false;
    *head = VouchHead{bytes[8] == 1, read_little_endian(bytes + 9, 8), read_little_endian(bytes + 17, 8)};
    *record = bytes + kVouchHeadBytes;
    *record_bytes = (size_t)recorded;
    *marks = *record + recorded;
    *marks_bytes = length - kVouchHeadBytes - (size_t)recorded;
    for (size_t i = 0; i < *marks_bytes; i++)
        if ((*marks)[i] > 1) return false;
    return true;
}
