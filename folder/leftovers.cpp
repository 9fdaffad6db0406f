#include "folder/leftovers.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/entry_paths.h"
#include "folder/launcher_files.h"
#include "folder/in_use.h"
#include "folder/plain_file.h"
#include "folder/record_file.h"
#include "payload/names.h"

void set_aside_suffix(wunit* suffix, uint64_t size, uint64_t last_write) {
    suffix[0] = 0;
    wide_append_ascii(suffix, kSetAsideSuffixUnits + 1, "-s", "the set-aside name");
    wide_append_hex64(suffix, kSetAsideSuffixUnits + 1, size, "the set-aside name");
    wide_append_ascii(suffix, kSetAsideSuffixUnits + 1, "-t", "the set-aside name");
    wide_append_hex64(suffix, kSetAsideSuffixUnits + 1, last_write, "the set-aside name");
    wide_append_ascii(suffix, kSetAsideSuffixUnits + 1, ".old", "the set-aside name");
}

static int hex_value(wunit c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads 16 hex digits; false for anything else.
static bool read_hex64(const wunit* digits, uint64_t* value) {
    *value = 0;
    for (int i = 0; i < 16; i++) {
        int v = hex_value(digits[i]);
        if (v < 0) return false;
        *value = *value << 4 | (uint64_t)v;
    }
    return true;
}

// A set-aside file (found: its directory entry) that is as it was set
// aside; true too for names of another form, which carry nothing to
// compare (the partial and fresh files, set-asides of earlier launchers).
static bool is_as_left(const WIN32_FIND_DATAW& found) {
    size_t units = wide_length(found.cFileName);
    if (units < kSetAsideSuffixUnits) return true;
    const wunit* suffix = found.cFileName + units - kSetAsideSuffixUnits;
    uint64_t size, last_write;
    if (suffix[0] != '-' || suffix[1] != 's' || suffix[18] != '-' || suffix[19] != 't' || suffix[36] != '.' ||
        suffix[37] != 'o' || suffix[38] != 'l' || suffix[39] != 'd' || !read_hex64(suffix + 2, &size) ||
        !read_hex64(suffix + 20, &last_write))
        return true;
    return size == (((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow) &&
           last_write == (((uint64_t)found.ftLastWriteTime.dwHighDateTime << 32) | found.ftLastWriteTime.dwLowDateTime);
}

static void remove_leftovers_in(PlainRoot* root, const wunit* folder) {
    wunit pattern[kPathCapacityUnits], path[kPathCapacityUnits];
    wunit name[64] = {0};
    wide_append_ascii(name, 64, kReservedNamePrefix, "the leftover pattern");
    wide_append_unit(name, 64, '*', "the leftover pattern");
    if (!entry_path_of(pattern, folder, name)) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!is_leftover_name(found.cFileName) || !is_as_left(found)) continue;
        // Whatever cannot go now (in use) stays for a later start.
        if (entry_path_of(path, folder, found.cFileName)) remove_plain_file(root, path);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// True when a and b have the same folder part of units units ("/" as "\").
static bool same_folder(const wunit* a, const wunit* b, size_t units) {
    for (size_t k = 0; k < units; k++) {
        if ((a[k] == '/' ? '\\' : a[k]) != (b[k] == '/' ? '\\' : b[k])) return false;
    }
    return true;
}

void remove_leftovers(PlainRoot* root, const wunit* target_directory, const EntryList* entries) {
    wunit folder[kPathCapacityUnits], relative[kNameCapacityUnits];
    remove_leftovers_in(root, target_directory);
    // Each run of entries in one folder looks at it once. The packer writes
    // entries sorted by name, so a folder's entries mostly come together;
    // one that comes again is only looked at again.
    const wunit* previous = nullptr;
    size_t previous_units = 0;
    for (size_t i = 0; i < entries->count; i++) {
        const wunit* name = entry_list_name(entries, i);
        size_t units = folder_part_units(name);
        bool seen = previous != nullptr && units == previous_units && same_folder(name, previous, units);
        previous = name;
        previous_units = units;
        if (units == 0 || seen) continue;
        for (size_t k = 0; k < units; k++) relative[k] = name[k];
        relative[units] = 0;
        if (entry_path_of(folder, target_directory, relative)) remove_leftovers_in(root, folder);
    }
}
