#include "folder/reuse.h"

#include <windows.h>
#include <stdlib.h>

#include "common/processors.h"
#include "folder/entry_paths.h"
#include "folder/file_checksum.h"
#include "folder/folder_lock.h"
#include "folder/in_use.h"
#include "folder/trust.h"
#include "folder/other_folders.h"
#include "folder/plain_file.h"
#include "paths/directories.h"
#include "paths/template.h"

// The search: the best folder so far, with its lock and record held.
struct ReuseSearch {
    const wunit* application;
    ReuseSource* best;
    bool found;
};

static void consider(void* context, const wunit* folder) {
    ReuseSearch* search = static_cast<ReuseSearch*>(context);
    void* lock = try_lock_directory(folder);
    if (lock == nullptr) return;
    FolderRecord record;
    record.entries = EntryList{};
    record.pending = EntryList{};
    record.folders = EntryList{};
    bool better = read_record_file(folder, &record, nullptr) && search->application[0] != 0 &&
                  wide_equal(record.application, search->application) && record.observed != 0 &&
                  (!search->found || record.observed > search->best->record.observed);
    if (!better) {
        free_folder_record(&record);
        unlock_directory(lock);
        return;
    }
    ReuseSource* best = search->best;
    if (search->found) let_go_of_reuse_source(best);
    wide_copy(best->folder, kPathCapacityUnits, folder, "the target path");
    wide_copy(best->root_path, kPathCapacityUnits, folder, "the target path");
    cut_at_last_backslash(best->root_path);
    plain_root(&best->root, best->root_path);
    best->record = record;
    record = FolderRecord{};
    best->lock = lock;
    best->in_use = !in_use_marker_is_free(folder) || folder_job_is_busy(folder);
    search->found = true;
}

static void start_taking_ahead(ReuseSource* source);
static void stop_taking_ahead(ReuseSource* source);

bool find_reuse_source(const wunit* target, const wunit* sibling_template, const wunit* application,
                       ReuseSource* source) {
    *source = ReuseSource{};
    ReuseSearch search = {application, source, false};
    for_each_other_folder(target, sibling_template, consider, &search);
    if (!search.found || source->root_path[0] == 0) return false;
    if (!source->in_use) start_taking_ahead(source);
    return true;
}

void let_go_of_reuse_source(ReuseSource* source) {
    stop_taking_ahead(source);
    free_folder_record(&source->record);
    if (source->lock != nullptr) unlock_directory(source->lock);
    source->lock = nullptr;
}

// Renames the open file itself (never what a name might lead to by now)
// to path, which must not exist.
static bool rename_opened_file(HANDLE file, const wunit* path) {
    static const wunit kNtPrefix[] = {'\\', '?', '?', '\\', 0};
    size_t units = 4 + wide_length(path);
    size_t bytes = sizeof(FILE_RENAME_INFO) + units * sizeof(wunit);
    FILE_RENAME_INFO* rename = static_cast<FILE_RENAME_INFO*>(calloc(1, bytes));
    if (rename == nullptr) return false;
    wunit* name = reinterpret_cast<wunit*>(rename->FileName);
    wide_copy(name, units + 1, kNtPrefix, "the entry path");
    wide_append(name, units + 1, path, "the entry path");
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = (DWORD)(units * sizeof(wunit));
    bool renamed = SetFileInformationByHandle(file, FileRenameInfo, rename, (DWORD)bytes) != 0;
    free(rename);
    return renamed;
}

// Below this size, writing the file costs less than checking and moving
// the old one (measured under Wine: about 1 ms per file either way, so
// 20,000 small files took twice as long taken as written).
enum : uint64_t { kReuseMinBytes = 64 * 1024 };

// What the listing promised and the bytes say, for the previous version's
// file old (opened as file): trusted by its listing, its CRC-32 the
// record's.
static bool holds_what_was_recorded(void* file, const EntryInfo* old, uint64_t observed, unsigned char* buffer) {
    return open_file_trusted(file, old, observed) && checksum_open_file(file, old->size, buffer) == old->checksum;
}

// The files of the previous version that an update could take, checked in
// the record's order (the order the pass asks for them) on a few threads.
// Each checked file stays open without write sharing until the pass takes
// it or lets go: what was read is what is renamed.
enum : unsigned char { kAheadWaiting, kAheadChecking, kAheadHeld, kAheadRefused, kAheadTaken };
enum : size_t { kMostAheadWorkers = kMostTakingAhead, kMostAheadFiles = 4096 };

struct AheadFile {
    size_t entry;  // in the record's entries
    HANDLE file;
    unsigned char state;
};

struct TakeAhead {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    ReuseSource* source;
    AheadFile* files;
    size_t count;
    size_t next;  // the first file no worker has taken up
    bool stop;
    HANDLE threads[kMostAheadWorkers];
    size_t thread_count;
};

static bool could_be_taken(const EntryInfo* old) {
    return old->written && old->listed && old->size >= kReuseMinBytes;
}

static DWORD WINAPI check_ahead(void* context) {
    TakeAhead* ahead = static_cast<TakeAhead*>(context);
    ReuseSource* source = ahead->source;
    const EntryList* entries = &source->record.entries;
    // A root of this thread's own: it keeps the final path it finds.
    PlainRoot* root = static_cast<PlainRoot*>(malloc(sizeof(PlainRoot)));
    unsigned char* buffer = static_cast<unsigned char*>(malloc(kChecksumChunkBytes));
    wunit* path = static_cast<wunit*>(malloc(kPathCapacityUnits * sizeof(wunit)));
    if (root != nullptr) plain_root(root, source->root_path);
    AcquireSRWLockExclusive(&ahead->lock);
    while (!ahead->stop && ahead->next < ahead->count && root != nullptr && buffer != nullptr && path != nullptr) {
        AheadFile* one = &ahead->files[ahead->next++];
        if (one->state != kAheadWaiting) continue;  // the pass got there first
        one->state = kAheadChecking;
        ReleaseSRWLockExclusive(&ahead->lock);
        const EntryInfo* old = &entries->entries[one->entry];
        void* file = nullptr;
        bool held = entry_path_of(path, source->folder, entry_list_name(entries, one->entry)) &&
                    open_plain_file_unwritable(root, path, DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES, &file) ==
                        kPlainOpened;
        if (held && !holds_what_was_recorded(file, old, source->record.observed, buffer)) {
            CloseHandle(file);
            held = false;
        }
        AcquireSRWLockExclusive(&ahead->lock);
        one->file = held ? file : INVALID_HANDLE_VALUE;
        one->state = held ? kAheadHeld : kAheadRefused;
        WakeAllConditionVariable(&ahead->changed);
    }
    // Files no worker reached are left to the pass's own check.
    ReleaseSRWLockExclusive(&ahead->lock);
    free(path);
    free(buffer);
    free(root);
    return 0;
}

// One worker beside the pass on a single processor, two otherwise (the
// frames' decoding has the others, and the pass waits on neither long).
static size_t ahead_worker_count() {
    return threads_for(kTakingAhead);
}

static void start_taking_ahead(ReuseSource* source) {
    const EntryList* entries = &source->record.entries;
    size_t count = 0;
    for (size_t i = 0; i < entries->count && count < kMostAheadFiles; i++) count += could_be_taken(&entries->entries[i]);
    if (count == 0) return;
    TakeAhead* ahead = static_cast<TakeAhead*>(calloc(1, sizeof(TakeAhead)));
    AheadFile* files = static_cast<AheadFile*>(calloc(count, sizeof(AheadFile)));
    if (ahead == nullptr || files == nullptr) {
        free(files);
        free(ahead);
        return;
    }
    for (size_t i = 0, n = 0; i < entries->count && n < count; i++) {
        if (could_be_taken(&entries->entries[i])) files[n++] = AheadFile{i, INVALID_HANDLE_VALUE, kAheadWaiting};
    }
    InitializeSRWLock(&ahead->lock);
    InitializeConditionVariable(&ahead->changed);
    ahead->source = source;
    ahead->files = files;
    ahead->count = count;
    for (size_t i = 0; i < ahead_worker_count(); i++) {
        ahead->threads[i] = CreateThread(nullptr, 64 * 1024, check_ahead, ahead, 0, nullptr);
        if (ahead->threads[i] == nullptr) break;
        ahead->thread_count++;
    }
    if (ahead->thread_count == 0) {
        free(files);
        free(ahead);
        return;
    }
    source->ahead = ahead;
}

static void stop_taking_ahead(ReuseSource* source) {
    TakeAhead* ahead = source->ahead;
    if (ahead == nullptr) return;
    AcquireSRWLockExclusive(&ahead->lock);
    ahead->stop = true;
    ReleaseSRWLockExclusive(&ahead->lock);
    for (size_t i = 0; i < ahead->thread_count; i++) {
        WaitForSingleObject(ahead->threads[i], INFINITE);
        CloseHandle(ahead->threads[i]);
    }
    for (size_t i = 0; i < ahead->count; i++) {
        if (ahead->files[i].state == kAheadHeld) CloseHandle(ahead->files[i].file);
    }
    free(ahead->files);
    free(ahead);
    source->ahead = nullptr;
}

// The checked file of the record's entry, once its check is over: true
// with the file held (now the caller's), false when it did not hold what
// was recorded. *known is false when no worker checks it.
static bool take_checked_file(TakeAhead* ahead, size_t entry, void** file, bool* known) {
    size_t low = 0, high = ahead->count;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (ahead->files[middle].entry < entry) low = middle + 1;
        else high = middle;
    }
    *known = false;
    if (low == ahead->count || ahead->files[low].entry != entry) return false;
    AheadFile* one = &ahead->files[low];
    AcquireSRWLockExclusive(&ahead->lock);
    while (one->state == kAheadChecking) SleepConditionVariableSRW(&ahead->changed, &ahead->lock, INFINITE, 0);
    // A file the workers have not reached yet is checked by the pass itself.
    if (one->state == kAheadWaiting) {
        one->state = kAheadTaken;
        ReleaseSRWLockExclusive(&ahead->lock);
        return false;
    }
    *known = true;
    bool held = one->state == kAheadHeld;
    *file = one->file;
    one->state = kAheadTaken;
    ReleaseSRWLockExclusive(&ahead->lock);
    return held;
}

bool give_back_taken_file(ReuseSource* source, const wunit* folded, const wunit* entry_path) {
    const EntryList* entries = &source->record.entries;
    const EntryInfo* old = entry_list_find(entries, folded);
    wunit old_path[kPathCapacityUnits];
    if (old == nullptr ||
        !entry_path_of(old_path, source->folder, entry_list_name(entries, (size_t)(old - entries->entries))))
        return false;
    // Its folder there stays while this start holds that version's lock.
    return MoveFileExW(entry_path, old_path, 0) != 0;
}

bool take_unchanged_file(ReuseSource* source, const wunit* folded, uint64_t size, uint32_t checksum,
                         const wunit* entry_path) {
    if (size < kReuseMinBytes) return false;
    const EntryList* entries = &source->record.entries;
    const EntryInfo* old = entry_list_find(entries, folded);
    wunit old_path[kPathCapacityUnits];
    // Only a file the launcher wrote there, of the entry's size and checksum.
    if (old == nullptr || !old->written || old->size != size || old->checksum != checksum ||
        !entry_path_of(old_path, source->folder, entry_list_name(entries, (size_t)(old - entries->entries))))
        return false;
    // A running version may still write into its files: a second name for
    // one of them would give two versions one file, and a change made
    // through the other name need not show in this folder's listing.
    if (source->in_use) return false;
    void* file = nullptr;
    bool known = false;
    if (source->ahead != nullptr && take_checked_file(source->ahead, (size_t)(old - entries->entries), &file, &known)) {
        bool taken = create_parent_directories(entry_path) && rename_opened_file(file, entry_path);
        CloseHandle(file);
        return taken;
    }
    if (known) return false;
    if (open_plain_file(&source->root, old_path, DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES, &file) !=
        kPlainOpened)
        return false;
    // The listing only says the file looks unchanged: the new record vouches
    // for bytes this pass read, so they are read and compared before the
    // file counts (still cheaper than decoding and writing it).
    bool taken = false;
    unsigned char* buffer = static_cast<unsigned char*>(malloc(kChecksumChunkBytes));
    if (buffer != nullptr && holds_what_was_recorded(file, old, source->record.observed, buffer) &&
        create_parent_directories(entry_path))
        taken = rename_opened_file(file, entry_path);
    free(buffer);
    CloseHandle(file);
    return taken;
}
