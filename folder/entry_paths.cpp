/*
 * Builds paths and comparison keys in the caller's buffers; both turn "/" in a name into "\", so
 * either spelling gives one result.
 */
#include "folder/entry_paths.h"

#include <windows.h>

#include "diagnostics/report.h"

bool entry_path_of(wunit* path, const wunit* folder, const wunit* name) {
    size_t used = 0;
    for (const wunit* p = folder; *p != 0; p++) {
        // The + 1 keeps a unit free for the terminator.
        if (used + 1 >= kPathCapacityUnits) return false;
        path[used++] = *p;
    }
    if (used + 1 >= kPathCapacityUnits) return false;
    // An empty folder thus gives "\name", on the current drive's root.
    path[used++] = '\\';
    for (const wunit* p = name; *p != 0; p++) {
        if (used + 1 >= kPathCapacityUnits) return false;
        path[used++] = *p == '/' ? '\\' : *p;
    }
    path[used] = 0;
    return true;
}

void launcher_file_path(wunit* path, const wunit* folder, const char* file_name) {
    wunit name[64] = {0};
    wide_append_ascii(name, 64, file_name, "the launcher's file name");
    if (!entry_path_of(path, folder, name)) report_overflow("the target path");
}

size_t folder_part_units(const wunit* name) {
    size_t cut = 0;
    for (size_t i = 0; name[i] != 0; i++) {
        // The last separator's index is the length before it: 3 for "a/b/c".
        if (name[i] == '\\' || name[i] == '/') cut = i;
    }
    return cut;
}

void fold_entry_name(wunit* folded, const wunit* name) {
    size_t length = wide_length(name);
    for (size_t i = 0; i <= length; i++) folded[i] = name[i] == '/' ? '\\' : name[i];
    // LCMapStringW rejects length 0; upper-casing may work in place.
    if (length > 0) LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, folded, (int)length, folded, (int)length);
}
