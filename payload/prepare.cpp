#include "payload/prepare.h"

#include <windows.h>
#include <stdlib.h>

#include "paths/folder_lock.h"
#include "payload/checksum.h"
#include "payload/leftovers.h"
#include "payload/record.h"
#include "payload/stream.h"
#include "payload/unpack.h"

enum : unsigned { kMaxCheckThreads = 16 };

// The whole record file, or nullptr when there is none or it cannot be one.
static unsigned char* read_record(const wunit* target, size_t* record_bytes) {
    wunit path[kPathCapacityUnits];
    wunit name[64] = {0};
    wide_append_ascii(name, 64, kRecordName, "the record name");
    if (!entry_path_of(path, target, name)) return nullptr;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER length;
    unsigned char* record = nullptr;
    if (GetFileSizeEx(file, &length) && length.QuadPart > 0 && (uint64_t)length.QuadPart <= kRecordMaxBytes)
        record = static_cast<unsigned char*>(malloc((size_t)length.QuadPart));
    size_t got = 0;
    while (record != nullptr && got < (size_t)length.QuadPart) {
        DWORD n = 0;
        if (!ReadFile(file, record + got, (DWORD)((size_t)length.QuadPart - got), &n, nullptr) || n == 0) {
            free(record);
            record = nullptr;
        }
        got += n;
    }
    CloseHandle(file);
    *record_bytes = got;
    return record;
}

// Size first, then the CRC-32. An empty file matches an empty entry (the
// full pass rewrites it, with the same empty content).
static bool file_matches(const wunit* path, uint64_t size, uint32_t checksum, unsigned char* buffer) {
    if (size > 0) return file_checksum_of_size(path, size, buffer) == checksum;
    WIN32_FILE_ATTRIBUTE_DATA found;
    return GetFileAttributesExW(path, GetFileExInfoStandard, &found) &&
           (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && found.nFileSizeHigh == 0 &&
           found.nFileSizeLow == 0;
}

// Work shared by the checking threads: entries are taken in turn, largest
// first, until all are done or one does not match.
struct RecordCheck {
    const EntryList* entries;
    const size_t* order;
    const wunit* target;
    volatile LONG next;
    volatile LONG mismatch;
};

static DWORD WINAPI check_recorded_files(void* context) {
    RecordCheck* check = static_cast<RecordCheck*>(context);
    unsigned char* buffer = static_cast<unsigned char*>(malloc(kChecksumChunkBytes + sizeof(wunit) * kPathCapacityUnits));
    wunit* path = reinterpret_cast<wunit*>(buffer + kChecksumChunkBytes);
    if (buffer == nullptr) {
        InterlockedExchange(&check->mismatch, 1);
        return 0;
    }
    for (;;) {
        LONG taken = InterlockedIncrement(&check->next) - 1;
        if ((size_t)taken >= check->entries->count || check->mismatch != 0) break;
        const EntryInfo* entry = &check->entries->entries[check->order[taken]];
        if (!entry_path_of(path, check->target, check->entries->units + entry->name_offset) ||
            !file_matches(path, entry->size, entry->checksum, buffer)) {
            InterlockedExchange(&check->mismatch, 1);
            break;
        }
    }
    free(buffer);
    return 0;
}

static const EntryList* g_sorted_entries;

static int larger_entry_first(const void* a, const void* b) {
    uint64_t size_a = g_sorted_entries->entries[*static_cast<const size_t*>(a)].size;
    uint64_t size_b = g_sorted_entries->entries[*static_cast<const size_t*>(b)].size;
    return size_a < size_b ? 1 : size_a > size_b ? -1 : 0;
}

static bool recorded_files_match(const EntryList* entries, const wunit* target) {
    size_t* order = static_cast<size_t*>(malloc(entries->count * sizeof(size_t)));
    if (order == nullptr) return false;  // the full pass then does the work
    for (size_t i = 0; i < entries->count; i++) order[i] = i;
    // Largest first, so that one big file does not finish last on one core.
    g_sorted_entries = entries;
    qsort(order, entries->count, sizeof(size_t), larger_entry_first);
    RecordCheck check = {entries, order, target, 0, 0};
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    unsigned threads = system.dwNumberOfProcessors;
    if (threads > kMaxCheckThreads) threads = kMaxCheckThreads;
    if (threads > entries->count) threads = (unsigned)entries->count;
    HANDLE helpers[kMaxCheckThreads];
    unsigned started = 0;
    // The main thread checks too; the others only help it.
    for (unsigned i = 1; i < threads; i++) {
        helpers[started] = CreateThread(nullptr, 64 * 1024, check_recorded_files, &check, 0, nullptr);
        if (helpers[started] != nullptr) started++;
    }
    check_recorded_files(&check);
    if (started > 0) WaitForMultipleObjects(started, helpers, TRUE, INFINITE);
    for (unsigned i = 0; i < started; i++) CloseHandle(helpers[i]);
    free(order);
    return check.mismatch == 0;
}

// Writes the record under a name of its own and moves it over the last one,
// so the folder always holds a whole record or none. It only saves work on
// later starts: a record that cannot be written is simply left out.
static void write_record(const EntryList* entries, uint64_t hash, const wunit* target) {
    wunit name[64] = {0};
    wunit fresh[kPathCapacityUnits], final_path[kPathCapacityUnits];
    wide_append_ascii(name, 64, kRecordName, "the record name");
    if (!entry_path_of(final_path, target, name)) return;
    wide_append_unit(name, 64, '-', "the record name");
    wide_append_decimal(name, 64, GetCurrentProcessId(), "the record name");
    if (!entry_path_of(fresh, target, name)) return;
    size_t bytes = 0;
    unsigned char* record = record_build(entries, hash, &bytes);
    HANDLE file = CreateFileW(fresh, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        bool ok = WriteFile(file, record, (DWORD)bytes, &written, nullptr) && written == bytes;
        ok = CloseHandle(file) && ok;
        if (!ok || !MoveFileExW(fresh, final_path, MOVEFILE_REPLACE_EXISTING)) DeleteFileW(fresh);
    }
    free(record);
}

bool prepare_target_directory(const unsigned char* resource, uint64_t length, const wunit* target_directory,
                              wunit* child_path) {
    static EntryList entries;
    static PayloadStream stream;
    // Held for this work only: later starts wait for the folder to be
    // complete, never for this launcher's child.
    lock_target_directory(target_directory);
    uint64_t hash = payload_hash(resource, length);
    size_t record_bytes = 0;
    unsigned char* record = read_record(target_directory, &record_bytes);
    bool matched = record != nullptr && record_parse(record, record_bytes, hash, &entries) &&
                   recorded_files_match(&entries, target_directory) &&
                   entry_path_of(child_path, target_directory, entry_list_name(&entries, 0));
    free(record);
    if (!matched) {
        entry_list_free(&entries);
        payload_stream_open(&stream, resource, length);
        payload_stream_read_ahead(&stream);
        unpack_payload(&stream, target_directory, child_path, &entries);
        payload_stream_close(&stream);
        // Reached only when every entry verified.
        if (entries.count > 0) write_record(&entries, hash, target_directory);
    }
    remove_leftovers(target_directory, &entries);
    entry_list_free(&entries);
    unlock_target_directory();
    return !matched;
}
