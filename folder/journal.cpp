#include "folder/journal.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "folder/entry_paths.h"
#include "payload/launcher_notes.h"
#include "payload/names.h"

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
    unsigned char note[kJournalNoteMostBytes];
    size_t at = journal_note(note, name, size, checksum);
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

static void add_note(void* context, const wunit* name, uint64_t size, uint32_t checksum) {
    EntryList* notes = static_cast<EntryList*>(context);
    wunit folded[kNameCapacityUnits];
    fold_entry_name(folded, name);
    if (!entry_list_contains(notes, folded)) entry_list_add(notes, name, folded, size, checksum);
}

void read_journal(const wunit* folder, EntryList* into) {
    unsigned char* bytes = nullptr;
    size_t length = 0;
    if (!read_whole_journal(folder, &bytes, &length)) return;
    EntryList notes = {};
    bool usable = read_journal_notes(bytes, length, add_note, &notes);
    free(bytes);
    for (size_t i = 0; usable && i < notes.count; i++) {
        if (!entry_list_add(into, entry_list_name(&notes, i), entry_list_key(&notes, i), notes.entries[i].size,
                            notes.entries[i].checksum))
            continue;
        into->entries[into->count - 1].written = true;
    }
    entry_list_free(&notes);
}
