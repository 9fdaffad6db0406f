#include "folder/in_use.h"

#include <windows.h>

#include "folder/entry_paths.h"
#include "folder/plain_file.h"

const char kInUseName[] = "~vortel-onefile.inuse";

void* hold_in_use_marker(const wunit* folder) {
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, folder, kInUseName);
    // Starts of one version share it: each opens it with the same sharing.
    HANDLE marker = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_HIDDEN, nullptr);
    return marker == INVALID_HANDLE_VALUE ? nullptr : marker;
}

void let_go_of_in_use_marker(void* marker) {
    if (marker != nullptr) CloseHandle(marker);
}

bool take_unused_marker(const wunit* root, const wunit* folder) {
    static wunit marker[kPathCapacityUnits];
    launcher_file_path(marker, folder, kInUseName);
    return GetFileAttributesW(marker) == INVALID_FILE_ATTRIBUTES || remove_plain_file(root, marker);
}
