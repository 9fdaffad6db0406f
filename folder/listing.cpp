#include "folder/launcher_files.h"
#include "folder/listing.h"

#include <windows.h>
#include <stdlib.h>

#include "common/processors.h"
#include "folder/entry_paths.h"
#include "folder/folder_lock.h"
#include "folder/leftovers.h"

enum : size_t { kListingBufferBytes = 64 * 1024 };


static uint64_t filetime_value(FILETIME time) {
    return ((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime;
}

uint64_t file_system_time(const wunit* folder) {
    // A network share stamps files with its own clock, which may be off
    // from this machine's: the time of a new file is the share's.
    wunit path[kPathCapacityUnits];
    launcher_file_path(path, folder, kClockName);
    HANDLE file = CreateFileW(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (file == INVALID_HANDLE_VALUE) return filetime_value(now);
    // Basic information only: the fuller kind asks for the volume's serial
    // number too, which under Wine is a round trip to another process.
    FILE_BASIC_INFO info;
    uint64_t time = GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info)
                        ? (uint64_t)info.LastWriteTime.QuadPart
                        : filetime_value(now);
    CloseHandle(file);
    return time;
}

// Where the listing of one of the entries' folders puts what it finds.
struct FolderListing {
    const EntryList* entries;  // found by their folded names
    ListedFile* found;
    wunit* folded;             // kNameCapacityUnits: the folder's folded name and a backslash, then each file's
    size_t prefix_units;
    uint32_t volume;
    bool volume_known;
    bool leftover_seen;
};

static void note_listed(FolderListing* listing, const FILE_ID_BOTH_DIR_INFO* item) {
    size_t units = item->FileNameLength / sizeof(wunit);
    if (listing->prefix_units + units >= kNameCapacityUnits) return;
    wunit* name = listing->folded + listing->prefix_units;
    for (size_t u = 0; u < units; u++) name[u] = (wunit)item->FileName[u];
    name[units] = 0;
    bool plain = (item->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (plain && is_leftover_name(name)) listing->leftover_seen = true;
    fold_entry_name(name, name);
    const EntryInfo* entry = entry_list_find(listing->entries, listing->folded);
    if (entry == nullptr) return;
    ListedFile* file = &listing->found[entry - listing->entries->entries];
    file->present = plain;
    file->size = (uint64_t)item->EndOfFile.QuadPart;
    file->write_time = (uint64_t)item->LastWriteTime.QuadPart;
    file->file_index = (uint64_t)item->FileId.QuadPart;
    file->volume = listing->volume;
}

// Lists one folder (a plain folder, no reparse point) into listing; false
// for a folder that cannot be listed, whose files stay unseen.
static bool list_folder(const wunit* path, FolderListing* listing, void* buffer) {
    HANDLE folder = CreateFileW(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    // The volume's serial number is asked once, if the folder's lock did
    // not find it: the folders below one that is no reparse point are on
    // its volume, and under Wine the question costs about a millisecond.
    FILE_ATTRIBUTE_TAG_INFO kind_of = {};
    BY_HANDLE_FILE_INFORMATION info;
    bool listable = GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &kind_of, sizeof kind_of) &&
                    (kind_of.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    !(kind_of.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    (listing->volume_known || GetFileInformationByHandle(folder, &info));
    if (listable && !listing->volume_known) {
        listing->volume = info.dwVolumeSerialNumber;
        listing->volume_known = true;
    }
    if (listable) {
        FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
        while (GetFileInformationByHandleEx(folder, kind, buffer, kListingBufferBytes)) {
            kind = FileIdBothDirectoryInfo;
            const unsigned char* at = static_cast<const unsigned char*>(buffer);
            for (;;) {
                const FILE_ID_BOTH_DIR_INFO* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
                note_listed(listing, item);
                if (item->NextEntryOffset == 0) break;
                at += item->NextEntryOffset;
            }
        }
    }
    CloseHandle(folder);
    return listable;
}

// Names being put together while folders are listed; on the heap, one per
// listing thread, as the record's writer and a start's check may list at
// once.
struct ListingNames {
    wunit folded[kNameCapacityUnits];
    wunit part[kNameCapacityUnits];
    wunit path[kPathCapacityUnits];
    unsigned char buffer[kListingBufferBytes];
};

// A folder listing costs most for its files' facts: with hundreds of
// folders they are listed on several threads, each taking the next folder
// in turn. Below this many folders per thread, one thread is as fast.
enum : size_t { kFoldersPerThread = 16, kMostListingThreads = kMostListers };

// The listing shared by its threads. Set up before they start and read
// only while they run, but for next (taken with atomic operations) and
// found, of which each thread writes the entries of the folders it took
// (an entry lies in one folder). Each thread keeps its own volume and
// outcome, gathered by the caller once all have ended.
struct SharedListing {
    const wunit* folder;
    const EntryList* entries;
    ListedFile* found;
    const NameIndex* folders;
    uint32_t volume;
    bool volume_known;
    volatile LONG next;
};

// A listing thread's own part.
struct ListingThread {
    SharedListing* shared;
    bool all_listed;
    bool leftover_seen;
    bool root_listed;
};

static DWORD WINAPI list_folders_in_turn(void* context) {
    ListingThread* self = static_cast<ListingThread*>(context);
    SharedListing* shared = self->shared;
    ListingNames* names = static_cast<ListingNames*>(malloc(sizeof(ListingNames)));
    if (names == nullptr) {
        self->all_listed = false;  // its folders' files stay unseen: checked by content
        return 0;
    }
    wunit* folded = names->folded;
    FolderListing listing = {shared->entries, shared->found, folded, 0, shared->volume, shared->volume_known, false};
    for (;;) {
        size_t f = (size_t)(InterlockedIncrement(&shared->next) - 1);
        if (f >= name_index_count(shared->folders)) break;
        const wunit* key = name_index_key(shared->folders, f);
        const wunit* name = entry_list_name(shared->entries, name_index_number(shared->folders, f));
        size_t units = wide_length(key);
        wide_copy(folded, kNameCapacityUnits, key, "the entry name");
        if (units > 0) wide_append_unit(folded, kNameCapacityUnits, '\\', "the entry name");
        listing.prefix_units = wide_length(folded);
        bool fits = true;
        if (units == 0) {
            wide_copy(names->path, kPathCapacityUnits, shared->folder, "the target path");
        } else {
            names->part[0] = 0;
            wide_append_units(names->part, kNameCapacityUnits, name, units, "the entry name");
            fits = entry_path_of(names->path, shared->folder, names->part);
        }
        if (!fits || !list_folder(names->path, &listing, names->buffer)) self->all_listed = false;
        if (units == 0) self->root_listed = true;
    }
    self->leftover_seen = listing.leftover_seen;
    free(names);
    return 0;
}

bool list_entry_files(const wunit* folder, const EntryList* entries, ListedFile* found, bool only_listed) {
    for (size_t i = 0; i < entries->count; i++) found[i] = ListedFile{};
    wunit folded[kNameCapacityUnits];
    // The entries' folders, each listed once, with the first entry of
    // each, whose name spells its path.
    NameIndex folders = {};
    for (size_t i = 0; i < entries->count; i++) {
        if (only_listed && !entries->entries[i].listed) continue;
        const wunit* key = entry_list_key(entries, i);
        size_t units = folder_part_units(key);
        for (size_t u = 0; u < units; u++) folded[u] = key[u];
        folded[units] = 0;
        name_index_add(&folders, folded, i);
    }
    SharedListing shared = {folder, entries, found, &folders, 0, false, 0};
    shared.volume_known = locked_folder_volume(folder, &shared.volume);
    size_t threads = name_index_count(&folders) / kFoldersPerThread;
    size_t budget = threads_for(kListing);
    if (threads > budget) threads = budget;
    if (threads < 1) threads = 1;
    ListingThread parts[kMostListingThreads];
    HANDLE helpers[kMostListingThreads];
    size_t started = 0;
    for (size_t t = 0; t < threads; t++) parts[t] = ListingThread{&shared, true, false, false};
    // The calling thread lists too; the others only help it.
    for (size_t t = 1; t < threads; t++) {
        helpers[started] = CreateThread(nullptr, 64 * 1024, list_folders_in_turn, &parts[t], 0, nullptr);
        if (helpers[started] != nullptr) started++;
    }
    list_folders_in_turn(&parts[0]);
    if (started > 0) WaitForMultipleObjects((DWORD)started, helpers, TRUE, INFINITE);
    for (size_t t = 0; t < started; t++) CloseHandle(helpers[t]);
    bool all_listed = !only_listed, root_listed = false, leftover_seen = false;
    for (size_t t = 0; t < threads; t++) {
        all_listed = all_listed && parts[t].all_listed;
        root_listed = root_listed || parts[t].root_listed;
        leftover_seen = leftover_seen || parts[t].leftover_seen;
    }
    if (all_listed && !root_listed) {
        // No entry lies in folder itself: listed for leftovers alone.
        ListingNames* names = static_cast<ListingNames*>(malloc(sizeof(ListingNames)));
        FolderListing listing = {entries, found, names != nullptr ? names->folded : nullptr, 0,
                                 shared.volume, shared.volume_known, false};
        if (names != nullptr) names->folded[0] = 0;
        all_listed = names != nullptr && list_folder(folder, &listing, names->buffer);
        leftover_seen = leftover_seen || listing.leftover_seen;
        free(names);
    }
    name_index_free(&folders);
    return all_listed && !leftover_seen;
}
