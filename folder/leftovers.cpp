#include "folder/leftovers.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/entry_paths.h"
#include "folder/in_use.h"
#include "folder/plain_file.h"
#include "folder/record_file.h"
#include "payload/names.h"

static bool is_named(const wunit* name, const char* ascii) {
    size_t i = 0;
    for (; ascii[i] != 0; i++) {
        if (name[i] != (wunit)ascii[i]) return false;
    }
    return name[i] == 0;
}

static void remove_leftovers_in(const wunit* root, const wunit* folder) {
    static wunit pattern[kPathCapacityUnits], path[kPathCapacityUnits];
    wunit name[64] = {0};
    wide_append_ascii(name, 64, kReservedNamePrefix, "the leftover pattern");
    wide_append_unit(name, 64, '*', "the leftover pattern");
    if (!entry_path_of(pattern, folder, name)) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (is_named(found.cFileName, kRecordName) || is_named(found.cFileName, kInUseName)) continue;
        // Whatever cannot go now (in use) stays for a later start.
        if (entry_path_of(path, folder, found.cFileName)) remove_plain_file(root, path);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// Length of the folder part of name ("a\b" of "a\b\c.dll"), 0 for none.
static size_t folder_units_of(const wunit* name) {
    size_t cut = 0;
    for (size_t i = 0; name[i] != 0; i++) {
        if (name[i] == '\\' || name[i] == '/') cut = i;
    }
    return cut;
}

// True when a and b have the same folder part of units units ("/" as "\").
static bool same_folder(const wunit* a, const wunit* b, size_t units) {
    for (size_t k = 0; k < units; k++) {
        if ((a[k] == '/' ? '\\' : a[k]) != (b[k] == '/' ? '\\' : b[k])) return false;
    }
    return true;
}

void remove_leftovers(const wunit* root, const wunit* target_directory, const EntryList* entries) {
    static wunit folder[kPathCapacityUnits], relative[kNameCapacityUnits];
    remove_leftovers_in(root, target_directory);
    // Each run of entries in one folder looks at it once. The packer writes
    // entries sorted by name, so a folder's entries mostly come together;
    // one that comes again is only looked at again.
    const wunit* previous = nullptr;
    size_t previous_units = 0;
    for (size_t i = 0; i < entries->count; i++) {
        const wunit* name = entry_list_name(entries, i);
        size_t units = folder_units_of(name);
        bool seen = previous != nullptr && units == previous_units && same_folder(name, previous, units);
        previous = name;
        previous_units = units;
        if (units == 0 || seen) continue;
        for (size_t k = 0; k < units; k++) relative[k] = name[k];
        relative[units] = 0;
        if (entry_path_of(folder, target_directory, relative)) remove_leftovers_in(root, folder);
    }
}
