#include "folder/plain_file.h"

#include <windows.h>

#include "paths/directories.h"

static size_t last_backslash(const wunit* path, size_t length) {
    size_t cut = length;
    while (cut > 0 && path[cut - 1] != '\\') cut--;
    return cut == 0 ? 0 : cut - 1;
}

static bool same_text_ignoring_case(const wunit* a, size_t a_units, const wunit* b, size_t b_units) {
    return CompareStringOrdinal(a, (int)a_units, b, (int)b_units, TRUE) == CSTR_EQUAL;
}

// The checks behind is_plain_file, on a file opened without following a
// reparse point (where the system can do that) and the path it was opened by.
static bool opened_file_is_plain(HANDLE file, const wunit* path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;

    wunit file_final[kPathCapacityUnits], folder_final[kPathCapacityUnits], folder[kPathCapacityUnits];
    DWORD file_units = GetFinalPathNameByHandleW(file, file_final, kPathCapacityUnits, FILE_NAME_NORMALIZED);
    if (file_units == 0 || file_units >= kPathCapacityUnits) return false;
    size_t path_units = wide_length(path);
    if (path_units >= kPathCapacityUnits) return false;
    size_t slash = last_backslash(path, path_units);
    // The folder of "name" is the current one, of "\name" the drive's root.
    size_t folder_units = slash;
    if (path[slash] != '\\') {
        folder[0] = '.';
        folder_units = 1;
    } else if (slash == 0 || path[slash - 1] == ':') {
        folder_units = slash + 1;
    }
    for (size_t i = 0; i < folder_units; i++) folder[i] = path[i];
    folder[folder_units] = 0;
    HANDLE opened_folder = CreateFileW(folder, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                       FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened_folder == INVALID_HANDLE_VALUE) return false;
    DWORD folder_final_units =
        GetFinalPathNameByHandleW(opened_folder, folder_final, kPathCapacityUnits, FILE_NAME_NORMALIZED);
    CloseHandle(opened_folder);
    if (folder_final_units == 0 || folder_final_units >= kPathCapacityUnits) return false;
    while (folder_final_units > 0 && folder_final[folder_final_units - 1] == '\\') folder_final_units--;

    // file_final must be folder_final, a backslash and the name as given.
    size_t name_start = path[slash] == '\\' ? slash + 1 : 0;
    size_t file_slash = last_backslash(file_final, file_units);
    return file_slash == folder_final_units &&
           same_text_ignoring_case(file_final, file_slash, folder_final, folder_final_units) &&
           same_text_ignoring_case(file_final + file_slash + 1, file_units - file_slash - 1, path + name_start,
                                   path_units - name_start);
}

static HANDLE open_without_following(const wunit* path, DWORD access) {
    return CreateFileW(path, access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

PlainOpen open_plain_file(const wunit* path, unsigned long access, void** file) {
    HANDLE opened = open_without_following(path, access);
    if (opened == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return kPlainMissing;
        // A folder cannot be opened as a file: "access denied" from it is
        // no one's hold.
        if (is_directory(path)) return kPlainOther;
        return kPlainBusy;
    }
    if (!opened_file_is_plain(opened, path)) {
        CloseHandle(opened);
        return kPlainOther;
    }
    *file = opened;
    return kPlainOpened;
}

bool remove_opened_file(void* file) {
    FILE_DISPOSITION_INFO remove = {TRUE};
    bool removed = SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(file);
    return removed;
}

bool is_plain_file(const wunit* path) {
    void* file = nullptr;
    if (open_plain_file(path, 0, &file) != kPlainOpened) return false;
    CloseHandle(file);
    return true;
}

bool remove_plain_file(const wunit* path) {
    // Checked and removed through one handle, so that what was checked is
    // what goes.
    void* file = nullptr;
    return open_plain_file(path, DELETE, &file) == kPlainOpened && remove_opened_file(file);
}
