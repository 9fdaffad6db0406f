#include "folder/plain_file.h"

#include <windows.h>

#include "paths/directories.h"

static bool same_text_ignoring_case(const wunit* a, size_t a_units, const wunit* b, size_t b_units) {
    return CompareStringOrdinal(a, (int)a_units, b, (int)b_units, TRUE) == CSTR_EQUAL;
}

// The final path of an open handle, without trailing backslash; 0 units
// when there is none.
static size_t final_path_of(HANDLE handle, wunit* final_path) {
    DWORD units = GetFinalPathNameByHandleW(handle, final_path, kPathCapacityUnits, FILE_NAME_NORMALIZED);
    if (units == 0 || units >= kPathCapacityUnits) return 0;
    while (units > 0 && final_path[units - 1] == '\\') units--;
    final_path[units] = 0;
    return units;
}

void plain_root(PlainRoot* root, const wunit* path) {
    root->path = path;
    root->final_units = 0;
}

static bool find_root(PlainRoot* root) {
    if (root->final_units != 0) return true;
    HANDLE opened = CreateFileW(root->path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    root->final_units = final_path_of(opened, root->final_path);
    CloseHandle(opened);
    return root->final_units != 0;
}

// Whether what handle has open is reached from root through plain folders
// under exactly the name path gives: its final path is root's final path
// and then the rest of path.
static bool reached_plainly(HANDLE handle, PlainRoot* root, const wunit* path) {
    size_t root_units = wide_length(root->path);
    size_t path_units = wide_length(path);
    if (path_units <= root_units + 1 || path[root_units] != '\\' ||
        !same_text_ignoring_case(path, root_units, root->path, root_units))
        return false;
    const wunit* rest = path + root_units;  // from the backslash on
    size_t rest_units = path_units - root_units;
    wunit handle_final[kPathCapacityUnits];
    size_t handle_units = final_path_of(handle, handle_final);
    if (handle_units == 0 || !find_root(root)) return false;
    size_t root_final_units = root->final_units;
    return handle_units == root_final_units + rest_units &&
           same_text_ignoring_case(handle_final, root_final_units, root->final_path, root_final_units) &&
           same_text_ignoring_case(handle_final + root_final_units, rest_units, rest, rest_units);
}

// Opens path without following a reparse point at its last component (the
// check above covers the folders before it).
static HANDLE open_without_following(const wunit* path, DWORD access, DWORD flags,
                                     DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) {
    return CreateFileW(path, access | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

static PlainOpen open_plain(PlainRoot* root, const wunit* path, unsigned long access, DWORD share, void** file) {
    HANDLE opened = open_without_following(path, access, 0, share);
    if (opened == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return kPlainMissing;
        // A folder cannot be opened as a file: "access denied" from it is
        // no one's hold.
        if (is_directory(path)) return kPlainOther;
        return kPlainBusy;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(opened, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        !reached_plainly(opened, root, path)) {
        CloseHandle(opened);
        return kPlainOther;
    }
    *file = opened;
    return kPlainOpened;
}

PlainOpen open_plain_file(PlainRoot* root, const wunit* path, unsigned long access, void** file) {
    return open_plain(root, path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, file);
}

PlainOpen open_plain_file_unwritable(PlainRoot* root, const wunit* path, unsigned long access, void** file) {
    return open_plain(root, path, access, FILE_SHARE_READ | FILE_SHARE_DELETE, file);
}

bool remove_opened_file(void* file) {
    FILE_DISPOSITION_INFO remove = {TRUE};
    bool removed = SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(file);
    return removed;
}

bool is_plain_file(PlainRoot* root, const wunit* path) {
    void* file = nullptr;
    if (open_plain_file(root, path, 0, &file) != kPlainOpened) return false;
    CloseHandle(file);
    return true;
}

bool remove_plain_file(PlainRoot* root, const wunit* path) {
    // Checked and removed through one handle, so that what was checked is
    // what goes.
    void* file = nullptr;
    return open_plain_file(root, path, DELETE, &file) == kPlainOpened && remove_opened_file(file);
}

bool remove_empty_folder(PlainRoot* root, const wunit* path) {
    HANDLE folder = open_without_following(path, DELETE, FILE_FLAG_BACKUP_SEMANTICS);
    if (folder == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool plain = GetFileInformationByHandle(folder, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                 !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && reached_plainly(folder, root, path);
    if (!plain) {
        CloseHandle(folder);
        return false;
    }
    // Fails for a folder that is not empty.
    return remove_opened_file(folder);
}
