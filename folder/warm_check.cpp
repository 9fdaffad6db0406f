#include "folder/warm_check.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/entry_paths.h"
#include "folder/file_checksum.h"

enum : unsigned { kMaxCheckThreads = 16 };

// Size first, then the CRC-32. An empty file matches an empty entry (the
// full pass rewrites it, with the same empty content).
static bool file_matches(const wunit* path, uint64_t size, uint32_t checksum, unsigned char* buffer) {
    if (size > 0) return file_checksum_of_size(path, size, buffer) == checksum;
    WIN32_FILE_ATTRIBUTE_DATA found;
    return GetFileAttributesExW(path, GetFileExInfoStandard, &found) &&
           (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && found.nFileSizeHigh == 0 &&
           found.nFileSizeLow == 0;
}

// An entry's place in the order of checking, with its size beside it so
// that the comparison needs nothing else.
struct CheckOrder {
    uint64_t size;
    size_t index;
};

// Work shared by the checking threads: entries are taken in turn, largest
// first, until all are done or one does not match.
struct RecordCheck {
    const EntryList* entries;
    const CheckOrder* order;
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
        const EntryInfo* entry = &check->entries->entries[check->order[taken].index];
        if (!entry_path_of(path, check->target, check->entries->units + entry->name_offset) ||
            !file_matches(path, entry->size, entry->checksum, buffer)) {
            InterlockedExchange(&check->mismatch, 1);
            break;
        }
    }
    free(buffer);
    return 0;
}

static int larger_entry_first(const void* a, const void* b) {
    uint64_t size_a = static_cast<const CheckOrder*>(a)->size;
    uint64_t size_b = static_cast<const CheckOrder*>(b)->size;
    return size_a < size_b ? 1 : size_a > size_b ? -1 : 0;
}

bool recorded_files_match(const wunit* folder, const EntryList* entries) {
    CheckOrder* order = static_cast<CheckOrder*>(malloc(entries->count * sizeof(CheckOrder)));
    if (order == nullptr) return false;  // the full pass then does the work
    for (size_t i = 0; i < entries->count; i++) order[i] = CheckOrder{entries->entries[i].size, i};
    // Largest first, so that one big file does not finish last on one core.
    qsort(order, entries->count, sizeof(CheckOrder), larger_entry_first);
    RecordCheck check = {entries, order, folder, 0, 0};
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
