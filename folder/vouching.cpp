#include "folder/vouching.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "folder/entry_paths.h"
#include "folder/file_checksum.h"
#include "folder/folder_lock.h"
#include "folder/in_use.h"
#include "folder/listing.h"
#include "folder/trust.h"
#include "payload/launcher_notes.h"
#include "payload/record.h"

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

// Waiting out the racy window: in steps, for about three seconds at most.
enum : unsigned { kRacyWaitMs = 250, kRacyWaits = 12 };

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
        // A file that cannot be flushed keeps facts for this boot alone.
        if (entry->listed && record->to_flush[*next] &&
            entry_path_of(path, record->folder, entry_list_name(entries, *next)) && flush_file(path))
            entry->durable = true;
        ++*next;
    }
    unlock_directory(lock);
    return unused;
}

// Files written within the racy window of the facts' time would be read by
// every start under that record. A run with time to spare waits for the
// window to pass (a few seconds at most), takes the file system's time
// then, and reads those files: a change made in their last write's tick
// shows in their bytes, any later one in their facts, which are listed
// again before the record is written with that later time. Returns it, or
// the record's own time when no file is racy or the wait fails.
static uint64_t outwait_racy_window(RecordToWrite* record, wunit* path) {
    EntryList* entries = record->entries;
    uint64_t newest = 0;
    bool racy = false;
    for (size_t i = 0; i < entries->count; i++) {
        const EntryInfo* entry = &entries->entries[i];
        if (!entry->listed || !write_is_racy(entry->write_time, record->observed)) continue;
        racy = true;
        if (entry->write_time > newest) newest = entry->write_time;
    }
    if (!racy) return record->observed;
    uint64_t later = file_system_time(record->folder);
    for (unsigned waits = 0; write_is_racy(newest, later); waits++) {
        if (waits == kRacyWaits) return record->observed;
        Sleep(kRacyWaitMs);
        later = file_system_time(record->folder);
    }
    unsigned char* buffer = static_cast<unsigned char*>(malloc(kChecksumChunkBytes));
    for (size_t i = 0; i < entries->count; i++) {
        EntryInfo* entry = &entries->entries[i];
        if (!entry->listed || !write_is_racy(entry->write_time, record->observed)) continue;
        if (buffer == nullptr || !entry_path_of(path, record->folder, entry_list_name(entries, i)) ||
            file_checksum_of_size(path, entry->size, buffer) != entry->checksum)
            withdraw_listing_trust(entry);
    }
    free(buffer);
    return later;
}

static void flush_and_record(RecordToWrite* record, uint64_t budget_ms) {
    EntryList* entries = record->entries;
    wunit* path = static_cast<wunit*>(malloc(sizeof(wunit) * kPathCapacityUnits));
    ListedFile* now = static_cast<ListedFile*>(malloc(sizeof(ListedFile) * entries->count));
    if (path != nullptr && now != nullptr) {
        size_t next = 0;
        ULONGLONG deadline = budget_ms == kNoFlushBudget ? ~(ULONGLONG)0 : GetTickCount64() + budget_ms;
        bool unused = true;
        while (unused && next < entries->count && GetTickCount64() < deadline) unused = flush_slice(record, path, &next);
        // Files not reached keep facts for this boot alone.
        if (unused && budget_ms == kNoFlushBudget) record->observed = outwait_racy_window(record, path);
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
                write_record_file(record->folder, entries, record->pending, record->folders, record->hash,
                                  record->observed, record->application);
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


bool hand_over_vouching(RecordToWrite* record) {
    if (record->to_flush == nullptr) return false;
    size_t record_bytes = 0;
    unsigned char* built = record_build(record->entries, record->pending, record->folders, record->hash,
                                        record->observed, current_boot(), record->application, &record_bytes);
    size_t count = record->entries->count;
    size_t total = vouch_bytes(record_bytes, count);
    unsigned char* bytes = static_cast<unsigned char*>(malloc(total));
    bool written = false;
    if (bytes != nullptr) {
        VouchHead head = {record->found_as.present, record->found_as.file_index, record->found_as.write_time};
        write_vouch(bytes, &head, built, record_bytes, record->to_flush, count);
        written = write_launcher_file(record->folder, kVouchName, bytes, total);
    }
    free(bytes);
    free(built);
    drop_vouching(record);
    return written;
}

bool take_over_vouching(const wunit* folder, FolderRecord* into, RecordToWrite* record) {
    size_t length = 0;
    unsigned char* bytes = read_launcher_file(folder, kVouchName, &length, nullptr);
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, folder, kVouchName);
    DeleteFileW(path);
    VouchHead head;
    const unsigned char *recorded = nullptr, *marks = nullptr;
    size_t record_bytes = 0, marks_bytes = 0;
    bool usable = read_vouch(bytes, length, &head, &recorded, &record_bytes, &marks, &marks_bytes) &&
                  record_parse(recorded, record_bytes, &into->hash, &into->observed, &into->boot, into->application,
                               &into->entries, &into->pending, &into->folders, fold_entry_name) &&
                  marks_bytes == into->entries.count && plan_vouching(record, into->entries.count);
    if (usable) {
        // A vouch file left from before a restart vouches for no more than
        // a record of then.
        trust_listings_of_boot(&into->entries, into->boot);
        trust_listings_of_boot(&into->pending, into->boot);
        record->folder = folder;
        record->application = into->application;
        record->entries = &into->entries;
        record->pending = &into->pending;
        record->folders = &into->folders;
        record->hash = into->hash;
        record->observed = into->observed;
        record->found_as = RecordFileState{head.record_present, head.record_file_index, head.record_write_time};
        for (size_t i = 0; i < into->entries.count; i++) record->to_flush[i] = marks[i] == 1;
    } else {
        free_folder_record(into);
    }
    free(bytes);
    return usable;
}
