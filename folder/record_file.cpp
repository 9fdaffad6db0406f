#include "folder/record_file.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/entry_paths.h"
#include "folder/trust.h"
#include "payload/record.h"


static HANDLE open_record_file(const wunit* folder) {
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, folder, kRecordName);
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A file that is absent or cannot be queried gives the all-zero state, so two such states compare
// equal. The index and time halves are joined high part first: high 1 and low 2 give 0x100000002.
static RecordFileState state_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) return RecordFileState{};
    return RecordFileState{true, ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow,
                           ((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) | info.ftLastWriteTime.dwLowDateTime};
}

RecordFileState record_file_state(const wunit* folder) {
    HANDLE file = open_record_file(folder);
    RecordFileState state = state_of(file);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return state;
}

// The whole file of the launcher's named name in folder (at most
// kRecordMaxBytes), or nullptr when there is none or it cannot be one.
unsigned char* read_launcher_file(const wunit* folder, const char* name, size_t* length_bytes,
                                  RecordFileState* found_as) {
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, folder, name);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Taken from the handle the bytes are read through, so state and content belong to the same
    // file even if the name is given to another one meanwhile.
    if (found_as != nullptr) *found_as = state_of(file);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER length;
    unsigned char* bytes = nullptr;
    // An empty or oversized file leaves bytes null, which skips the loop and returns nullptr.
    if (GetFileSizeEx(file, &length) && length.QuadPart > 0 && (uint64_t)length.QuadPart <= kRecordMaxBytes)
        bytes = static_cast<unsigned char*>(malloc((size_t)length.QuadPart));
    size_t got = 0;
    while (bytes != nullptr && got < (size_t)length.QuadPart) {
        DWORD n = 0;
        // One call may deliver less than asked, so reading goes on from got; n of 0 means the file
        // ended before its measured length, and the partial content is dropped.
        if (!ReadFile(file, bytes + got, (DWORD)((size_t)length.QuadPart - got), &n, nullptr) || n == 0) {
            free(bytes);
            bytes = nullptr;
        }
        got += n;
    }
    CloseHandle(file);
    *length_bytes = got;
    return bytes;
}

bool read_record_file(const wunit* folder, FolderRecord* record, RecordFileState* found_as) {
    size_t record_bytes = 0;
    unsigned char* bytes = read_launcher_file(folder, kRecordName, &record_bytes, found_as);
    bool parsed = bytes != nullptr && record_parse(bytes, record_bytes, &record->hash, &record->observed,
                                                   &record->boot, record->application, &record->entries,
                                                   &record->pending, &record->folders, fold_entry_name);
    free(bytes);
    if (!parsed) {
        free_folder_record(record);
        return false;
    }
    trust_listings_of_boot(&record->entries, record->boot);
    trust_listings_of_boot(&record->pending, record->boot);
    return true;
}

void free_folder_record(FolderRecord* record) {
    entry_list_free(&record->entries);
    entry_list_free(&record->pending);
    entry_list_free(&record->folders);
    record->application[0] = 0;
    record->observed = 0;
    record->boot = 0;
}

bool write_launcher_file(const wunit* folder, const char* file_name, const unsigned char* bytes, size_t count) {
    wunit name[64] = {0};
    wunit fresh[kPathCapacityUnits], final_path[kPathCapacityUnits];
    wide_append_ascii(name, 64, file_name, "the record name");
    // The final path is built before the process id is appended to the same buffer:
    // "~vortel-onefile.record" first, then "~vortel-onefile.record-1234" for process 1234.
    if (!entry_path_of(final_path, folder, name)) return false;
    wide_append_unit(name, 64, '-', "the record name");
    wide_append_decimal(name, 64, GetCurrentProcessId(), "the record name");
    if (!entry_path_of(fresh, folder, name)) return false;
    HANDLE file = CreateFileW(fresh, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes, (DWORD)count, &written, nullptr) && written == count;
    // Closed even after a failed write, and before the move, since the handle shares nothing and
    // would block the rename.
    ok = CloseHandle(file) && ok;
    if (ok && MoveFileExW(fresh, final_path, MOVEFILE_REPLACE_EXISTING)) return true;
    // The last complete file is still under its own name; only the temporary one goes.
    DeleteFileW(fresh);
    return false;
}

void write_record_file(const wunit* folder, const EntryList* entries, const EntryList* pending,
                       const EntryList* folders, uint64_t hash, uint64_t observed, const wunit* application) {
    size_t bytes = 0;
    unsigned char* record = record_build(entries, pending, folders, hash, observed, current_boot(), application, &bytes);
    write_launcher_file(folder, kRecordName, record, bytes);
    free(record);
}
