#include "folder/record_writer.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/entry_paths.h"
#include "folder/folder_lock.h"
#include "folder/in_use.h"
#include "folder/listing.h"
#include "folder/trust.h"

// Append access is enough to flush and, unlike write access, is granted
// for a program or DLL that is still mapped.
static bool flush_file(const wunit* path) {
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

static bool same_state(const RecordFileState* a, const RecordFileState* b) {
    return a->present == b->present && a->file_index == b->file_index && a->write_time == b->write_time;
}

// Flushing many files takes time: it goes in slices under the folder's
// lock, so that a start wanting the folder waits for one slice at most.
// Files not flushed within the caller's budget stay vouched for by
// content; a later start's end flushes them.
enum : ULONGLONG { kFlushSliceMs = 50 };

// Flushes the marked files from *next on, one slice; false when the folder
// is in use or its lock cannot be had.
static bool flush_slice(RecordToWrite* record, wunit* path, size_t* next) {
    EntryList* entries = record->entries;
    void* lock = wait_for_directory_lock(record->folder);
    if (lock == nullptr) return false;
    bool unused = in_use_marker_is_free(record->folder) && !folder_job_is_busy(record->folder);
    ULONGLONG until = GetTickCount64() + kFlushSliceMs;
    while (unused && *next < entries->count && GetTickCount64() < until) {
        EntryInfo* entry = &entries->entries[*next];
        if (entry->listed && record->to_flush[*next] &&
            !(entry_path_of(path, record->folder, entry_list_name(entries, *next)) && flush_file(path)))
            withdraw_listing_trust(entry);
        ++*next;
    }
    unlock_directory(lock);
    return unused;
}

static void flush_and_record(RecordToWrite* record, uint64_t budget_ms) {
    EntryList* entries = record->entries;
    wunit* path = static_cast<wunit*>(malloc(sizeof(wunit) * kPathCapacityUnits));
    ListedFile* now = static_cast<ListedFile*>(malloc(sizeof(ListedFile) * entries->count));
    if (path != nullptr && now != nullptr) {
        size_t next = 0;
        ULONGLONG deadline = GetTickCount64() + budget_ms;
        bool unused = true;
        while (unused && next < entries->count && GetTickCount64() < deadline) unused = flush_slice(record, path, &next);
        for (size_t i = next; i < entries->count; i++) {
            if (record->to_flush[i]) withdraw_listing_trust(&entries->entries[i]);
        }
        void* lock = unused ? wait_for_directory_lock(record->folder) : nullptr;
        if (lock != nullptr) {
            // What the application changed since the listing the facts
            // came from is checked by content next time.
            list_entry_files(record->folder, entries, now, true);
            for (size_t i = 0; i < entries->count; i++) {
                EntryInfo* entry = &entries->entries[i];
                if (!listing_matches(entry, &now[i])) withdraw_listing_trust(entry);
            }
            RecordFileState state = record_file_state(record->folder);
            if (same_state(&state, &record->found_as))
                write_record_file(record->folder, entries, record->pending, record->hash, record->observed, record->application);
            unlock_directory(lock);
        }
    }
    free(now);
    free(path);
}

bool plan_vouching(RecordToWrite* record, size_t count) {
    record->to_flush = static_cast<bool*>(calloc(count + 1, sizeof(bool)));
    return record->to_flush != nullptr;
}

void drop_vouching(RecordToWrite* record) {
    free(record->to_flush);
    record->to_flush = nullptr;
}

void vouch_for_files(RecordToWrite* record, uint64_t budget_ms) {
    if (record->to_flush == nullptr) return;
    flush_and_record(record, budget_ms);
    drop_vouching(record);
}
