#include "payload/leftovers.h"

#include <windows.h>
#include <stdlib.h>

#include "payload/names.h"
#include "payload/record.h"
#include "payload/unpack.h"
#include "paths/plain_file.h"

const char kInUseName[] = "~vortel-onefile.inuse";

static bool is_named(const wunit* name, const char* ascii) {
    size_t i = 0;
    for (; ascii[i] != 0; i++) {
        if (name[i] != (wunit)ascii[i]) return false;
    }
    return name[i] == 0;
}

static void remove_leftovers_in(const wunit* folder) {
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
        if (entry_path_of(path, folder, found.cFileName)) remove_plain_file(path);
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

void remove_leftovers(const wunit* target_directory, const EntryList* entries) {
    static wunit folder[kPathCapacityUnits], relative[kNameCapacityUnits];
    remove_leftovers_in(target_directory);
    // Each folder once: an entry's folder is looked at only when no earlier
    // entry has the same one. Entries of one folder mostly come together, so
    // the walk back is short.
    for (size_t i = 0; i < entries->count; i++) {
        const wunit* name = entry_list_name(entries, i);
        size_t units = folder_units_of(name);
        if (units == 0) continue;
        bool seen = false;
        for (size_t j = i; j-- > 0 && !seen;) {
            const wunit* earlier = entry_list_name(entries, j);
            size_t earlier_units = folder_units_of(earlier);
            if (earlier_units != units) continue;
            seen = true;
            for (size_t k = 0; k < units && seen; k++) {
                wunit a = name[k] == '/' ? '\\' : name[k], b = earlier[k] == '/' ? '\\' : earlier[k];
                seen = a == b;
            }
        }
        if (seen) continue;
        for (size_t k = 0; k < units; k++) relative[k] = name[k];
        relative[units] = 0;
        if (entry_path_of(folder, target_directory, relative)) remove_leftovers_in(folder);
    }
}
