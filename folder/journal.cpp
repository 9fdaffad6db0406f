#include "folder/journal.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "folder/entry_paths.h"
#include "payload/names.h"


// One note: the name's length in units (2 bytes), the name, the size (8
// bytes) and the checksum (4 bytes), little-endian as the machine is. A
// note cut short by a kill is the last and is ignored.
enum : size_t { kNoteFixedBytes = 2 + 8 + 4 };

void* open_journal(const wunit* folder) {
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, folder, kJournalName);
    // Appending never overwrites notes of a killed pass before they were
    // read; FILE_APPEND_DATA alone writes at the end whatever the offset.
    HANDLE journal = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_HIDDEN, nullptr);
    return journal == INVALID_HANDLE_VALUE ? nullptr : journal;
}

void note_in_journal(void* journal, const wunit* name, uint64_t size, uint32_t checksum) {
    if (journal == nullptr) return;
    unsigned char note[kNoteFixedBytes + kNameCapacityUnits * sizeof(wunit)];
    uint16_t units = (uint16_t)wide_length(name);
    size_t at = 0;
    memcpy(note + at, &units, 2);
    at += 2;
    memcpy(note + at, name, units * sizeof(wunit));
    at += units * sizeof(wunit);
    memcpy(note + at, &size, 8);
    at += 8;
    memcpy(note + at, &checksum, 4);
    at += 4;
    // Written before the file: it outlives a killed process in the
    // system's cache like the file does.
    DWORD written = 0;
    WriteFile(journal, note, (DWORD)at, &written, nullptr);
}

void close_journal(void* journal) {
    if (journal != nullptr) CloseHandle(journal);
}

void remove_journal(const wunit* folder) {
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, folder, kJournalName);
    DeleteFileW(path);
}

static bool read_whole_journal(const wunit* folder, unsigned char** bytes, size_t* length) {
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, folder, kJournalName);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    // A journal holds a note per file: more than 64 MiB is no journal.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= (64 << 20);
    *bytes = ok ? static_cast<unsigned char*>(malloc((size_t)size.QuadPart)) : nullptr;
    DWORD got = 0;
    ok = *bytes != nullptr && ReadFile(file, *bytes, (DWORD)size.QuadPart, &got, nullptr) && got == size.QuadPart;
    CloseHandle(file);
    if (!ok) free(*bytes);
    *length = got;
    return ok;
}

void read_journal(const wunit* folder, EntryList* into) {
    unsigned char* bytes = nullptr;
    size_t length = 0;
    if (!read_whole_journal(folder, &bytes, &length)) return;
    EntryList notes = {};
    bool usable = true;
    wunit name[kNameCapacityUnits], folded[kNameCapacityUnits];
    for (size_t at = 0; usable && length - at >= kNoteFixedBytes;) {
        uint16_t units;
        memcpy(&units, bytes + at, 2);
        if (units == 0 || units >= kNameCapacityUnits || length - at < kNoteFixedBytes + units * sizeof(wunit))
            break;  // cut short by a kill: the notes before it stand
        memcpy(name, bytes + at + 2, units * sizeof(wunit));
        name[units] = 0;
        uint64_t size;
        uint32_t checksum;
        memcpy(&size, bytes + at + 2 + units * sizeof(wunit), 8);
        memcpy(&checksum, bytes + at + 2 + units * sizeof(wunit) + 8, 4);
        at += kNoteFixedBytes + units * sizeof(wunit);
        usable = entry_name_is_safe(name);
        fold_entry_name(folded, name);
        if (usable && !entry_list_contains(&notes, folded)) entry_list_add(&notes, name, folded, size, checksum);
    }
    free(bytes);
    for (size_t i = 0; usable && i < notes.count; i++) {
        if (!entry_list_add(into, entry_list_name(&notes, i), entry_list_key(&notes, i), notes.entries[i].size,
                            notes.entries[i].checksum))
            continue;
        into->entries[into->count - 1].written = true;
    }
    entry_list_free(&notes);
}
