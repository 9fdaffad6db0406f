#include "folder/launcher_files.h"
#include "folder/listing.h"

#include <windows.h>
#include <stdlib.h>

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

// Names being put together while the folders are listed; on the heap, one
// per call, as the record's writer and a start's check may list at once.
struct ListingNames {
    wunit folded[kNameCapacityUnits];
    wunit part[kNameCapacityUnits];
    wunit path[kPathCapacityUnits];
    unsigned char buffer[kListingBufferBytes];
};

bool list_entry_files(const wunit* folder, const EntryList* entries, ListedFile* found, bool only_listed) {
    for (size_t i = 0; i < entries->count; i++) found[i] = ListedFile{};
    ListingNames* names = static_cast<ListingNames*>(malloc(sizeof(ListingNames)));
    if (names == nullptr) return false;  // all unseen: checked by content
    wunit* folded = names->folded;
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
    FolderListing listing = {entries, found, folded, 0, 0, false, false};
    listing.volume_known = locked_folder_volume(folder, &listing.volume);
    bool all_listed = !only_listed, root_listed = false;
    for (size_t f = 0; f < name_index_count(&folders); f++) {
        const wunit* key = name_index_key(&folders, f);
        const wunit* name = entry_list_name(entries, name_index_number(&folders, f));
        size_t units = wide_length(key);
        wide_copy(folded, kNameCapacityUnits, key, "the entry name");
        if (units > 0) wide_append_unit(folded, kNameCapacityUnits, '\\', "the entry name");
        listing.prefix_units = wide_length(folded);
        bool fits = true;
        if (units == 0) {
            wide_copy(names->path, kPathCapacityUnits, folder, "the target path");
        } else {
            names->part[0] = 0;
            wide_append_units(names->part, kNameCapacityUnits, name, units, "the entry name");
            fits = entry_path_of(names->path, folder, names->part);
        }
        if (!fits || !list_folder(names->path, &listing, names->buffer)) all_listed = false;
        if (units == 0) root_listed = true;
    }
    if (all_listed && !root_listed) {
        // No entry lies in folder itself: listed for leftovers alone.
        folded[0] = 0;
        listing.prefix_units = 0;
        all_listed = list_folder(folder, &listing, names->buffer);
    }
    free(names);
    name_index_free(&folders);
    return all_listed && !listing.leftover_seen;
}
