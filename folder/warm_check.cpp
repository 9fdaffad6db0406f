#include "folder/warm_check.h"

#include <windows.h>
#include <stdlib.h>

#include "common/processors.h"
#include "folder/entry_paths.h"
#include "folder/file_checksum.h"
#include "folder/listing.h"
#include "folder/trust.h"

enum : unsigned { kMaxCheckThreads = kMostCheckers };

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
// first, until all are done or one does not match. Set up by the main
// thread before the helpers start; next and mismatch are shared (atomic
// operations only); the rest is read-only while they run. Helpers never
// report: a file they cannot read is a mismatch, which the main thread
// answers with a full pass.
struct RecordCheck {
    const EntryList* entries;
    const CheckOrder* order;
    size_t count;  // of order
    const wunit* target;
    volatile LONG next;
    volatile LONG mismatch;
};

static DWORD WINAPI check_file_contents(void* context) {
    RecordCheck* check = static_cast<RecordCheck*>(context);
    unsigned char* buffer = static_cast<unsigned char*>(malloc(kChecksumChunkBytes + sizeof(wunit) * kPathCapacityUnits));
    wunit* path = reinterpret_cast<wunit*>(buffer + kChecksumChunkBytes);
    if (buffer == nullptr) {
        InterlockedExchange(&check->mismatch, 1);
        return 0;
    }
    for (;;) {
        LONG taken = InterlockedIncrement(&check->next) - 1;
        if ((size_t)taken >= check->count || check->mismatch != 0) break;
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

// Reads the files of the entries marked in chosen (all when nullptr) for
// their size and CRC-32; true when all match.
static bool contents_match(const wunit* folder, const EntryList* entries, const bool* chosen) {
    CheckOrder* order = static_cast<CheckOrder*>(malloc(entries->count * sizeof(CheckOrder)));
    if (order == nullptr) return false;  // the full pass then does the work
    size_t count = 0;
    for (size_t i = 0; i < entries->count; i++) {
        if (chosen == nullptr || chosen[i]) order[count++] = CheckOrder{entries->entries[i].size, i};
    }
    // Largest first, so that one big file does not finish last on one core.
    qsort(order, count, sizeof(CheckOrder), larger_entry_first);
    RecordCheck check = {entries, order, count, folder, 0, 0};
    // The start's budget (common/processors.h): the processors it may run
    // on (an affinity or a job confines it), not all the machine has.
    size_t threads = threads_for(kChecking);
    if (threads > count) threads = count;
    HANDLE helpers[kMaxCheckThreads];
    unsigned started = 0;
    // The main thread checks too; the others only help it.
    for (size_t i = 1; i < threads; i++) {
        helpers[started] = CreateThread(nullptr, 64 * 1024, check_file_contents, &check, 0, nullptr);
        if (helpers[started] != nullptr) started++;
    }
    check_file_contents(&check);
    if (started > 0) WaitForMultipleObjects(started, helpers, TRUE, INFINITE);
    for (unsigned i = 0; i < started; i++) CloseHandle(helpers[i]);
    free(order);
    return check.mismatch == 0;
}

WarmCheck check_recorded_files(const wunit* folder, EntryList* entries, uint64_t observed, bool by_content,
                               bool* to_flush, uint64_t* listed_at, bool* no_leftovers) {
    bool* read = to_flush;
    *no_leftovers = false;
    ListedFile* found = by_content || read == nullptr
                            ? nullptr
                            : static_cast<ListedFile*>(malloc(entries->count * sizeof(ListedFile)));
    if (found == nullptr) return contents_match(folder, entries, nullptr) ? kWarmUnchanged : kWarmChanged;
    *listed_at = file_system_time(folder);
    *no_leftovers = list_entry_files(folder, entries, found, false);
    WarmCheck result = kWarmUnchanged;
    size_t to_read = 0;
    for (size_t i = 0; i < entries->count && result != kWarmChanged; i++) {
        const EntryInfo* entry = &entries->entries[i];
        // A missing file, or one of another size, is changed without
        // reading it.
        if (!found[i].present || found[i].size != entry->size) {
            result = kWarmChanged;
        } else if (!trusted_unread(entry, &found[i], observed)) {
            read[i] = true;
            to_read++;
            // Recording what the listing shows now spares later starts this
            // read, unless the file is still too new to be trusted then.
            if (!listing_matches(entry, &found[i]) || !write_is_racy(entry->write_time, *listed_at))
                result = kWarmReRecord;
        }
    }
    if (result != kWarmChanged && to_read > 0 && !contents_match(folder, entries, read)) result = kWarmChanged;
    if (result == kWarmReRecord) {
        for (size_t i = 0; i < entries->count; i++) {
            if (!read[i]) continue;
            // Listed as recorded, only too new then: flushed already
            // before that record vouched for it.
            bool new_facts = !listing_matches(&entries->entries[i], &found[i]);
            grant_listing_trust(&entries->entries[i], &found[i]);
            read[i] = new_facts;
        }
    }
    free(found);
    return result;
}
