#include "folder/reuse.h"

#include <windows.h>
#include <stdlib.h>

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

bool find_reuse_source(const wunit* target, const wunit* sibling_template, const wunit* application,
                       ReuseSource* source) {
    *source = ReuseSource{};
    ReuseSearch search = {application, source, false};
    for_each_other_folder(target, sibling_template, consider, &search);
    return search.found && source->root_path[0] != 0;
}

void let_go_of_reuse_source(ReuseSource* source) {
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
    if (open_plain_file(&source->root, old_path, DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES, &file) !=
        kPlainOpened)
        return false;
    // The listing only says the file looks unchanged: the new record vouches
    // for bytes this pass read, so they are read and compared before the
    // file counts (still cheaper than decoding and writing it).
    bool taken = false;
    unsigned char* buffer = static_cast<unsigned char*>(malloc(kChecksumChunkBytes));
    if (buffer != nullptr && open_file_trusted(file, old, source->record.observed) &&
        checksum_open_file(file, size, buffer) == checksum && create_parent_directories(entry_path))
        taken = rename_opened_file(file, entry_path);
    free(buffer);
    CloseHandle(file);
    return taken;
}
