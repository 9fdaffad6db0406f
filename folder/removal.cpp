#include "folder/removal.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/entry_paths.h"
#include "folder/file_checksum.h"
#include "folder/in_use.h"
#include "folder/leftovers.h"
#include "folder/record_file.h"
#include "folder/vouching.h"
#include "folder/trust.h"
#include "paths/template.h"

void note_file_origin(EntryInfo* entry, FileOrigin origin) {
    entry->written = origin != kFileFoundUsers;
    entry->taken = origin == kFileTaken;
}

// Whether the open file holds what entry says: trusted unread, or its
// bytes read now. An empty file has no usable checksum: its length alone
// tells.
static bool holds_entry(void* file, const EntryInfo* entry, uint64_t observed) {
    if (open_file_trusted(file, entry, observed)) return true;
    if (entry->size == 0) {
        LARGE_INTEGER length;
        return GetFileSizeEx(file, &length) && length.QuadPart == 0;
    }
    unsigned char* chunk = static_cast<unsigned char*>(malloc(kChecksumChunkBytes));
    bool same = chunk != nullptr && checksum_open_file(file, entry->size, chunk) == entry->checksum;
    free(chunk);
    return same;
}

OldFileResult remove_launchers_file(PlainRoot* root, const wunit* path, const EntryInfo* entry, uint64_t observed) {
    // A file the launcher found already there is the user's.
    if (!entry->written) return kOldFileChanged;
    void* file = nullptr;
    switch (open_plain_file(root, path, GENERIC_READ | DELETE, &file)) {
    case kPlainOpened:
        break;
    case kPlainMissing:
        return kOldFileGone;
    case kPlainBusy:
        return kOldFileBusy;
    case kPlainOther:
        return kOldFileChanged;
    }
    if (!holds_entry(file, entry, observed)) {
        CloseHandle(file);
        return kOldFileChanged;
    }
    // A running program's file, or one held without delete sharing, stays.
    return remove_opened_file(file) ? kOldFileRemoved : kOldFileBusy;
}

// Removes folders of path (a full path) from its deepest down to, not
// including, the first stop_units units.
static void remove_empty_folders_of(PlainRoot* root, wunit* path, size_t stop_units) {
    size_t end = wide_length(path);
    for (;;) {
        while (end > stop_units && path[end - 1] != '\\') end--;
        if (end <= stop_units + 1) return;
        path[--end] = 0;
        // Fails, and so ends the walk, for a folder that is not empty or
        // not plain.
        if (!remove_empty_folder(root, path)) return;
    }
}

void remove_empty_folders(PlainRoot* root, const wunit* folder, const wunit* name) {
    wunit path[kPathCapacityUnits];
    if (entry_path_of(path, folder, name)) remove_empty_folders_of(root, path, wide_length(folder));
}

void remove_made_empty_folders(PlainRoot* root, const wunit* folder, const EntryList* folders, const EntryList* kept) {
    wunit name[kNameCapacityUnits + 2];
    for (size_t i = 0; folders != nullptr && i < folders->count; i++) {
        if (kept != nullptr && entry_list_contains(kept, entry_list_key(folders, i))) continue;
        // A stand-in file name inside it: remove_empty_folders walks up
        // from a file.
        wide_copy(name, kNameCapacityUnits + 2, entry_list_name(folders, i), "the folder name");
        wide_append_ascii(name, kNameCapacityUnits + 2, "\\_", "the folder name");
        remove_empty_folders(root, folder, name);
    }
}

// Removes a file no payload lists any more; one in use stays pending.
static void remove_dropped_file(PlainRoot* root, const EntryList* old, size_t index, uint64_t observed,
                                EntryList* still_pending) {
    wunit path[kPathCapacityUnits];
    const wunit* name = entry_list_name(old, index);
    const EntryInfo* info = &old->entries[index];
    if (!entry_path_of(path, root->path, name)) return;
    switch (remove_launchers_file(root, path, info, observed)) {
    case kOldFileRemoved:
        remove_empty_folders(root, root->path, name);
        break;
    case kOldFileBusy:
        if (still_pending != nullptr && entry_list_add(still_pending, name, entry_list_key(old, index), info->size,
                                                       info->checksum))
            note_file_origin(&still_pending->entries[still_pending->count - 1], kFileFoundLaunchers);
        break;
    case kOldFileGone:
    case kOldFileChanged:
        break;
    }
}

void remove_old_files(const wunit* target_directory, const EntryList* old_entries, const EntryList* old_pending,
                      uint64_t observed, const EntryList* current, EntryList* still_pending) {
    PlainRoot root;
    plain_root(&root, target_directory);
    const EntryList* lists[] = {old_entries, old_pending};
    for (const EntryList* old : lists) {
        for (size_t i = 0; i < old->count; i++) {
            if (entry_list_contains(current, entry_list_key(old, i))) continue;
            remove_dropped_file(&root, old, i, observed, still_pending);
        }
    }
}

// True when folded (a folded name) begins with the folded_prefix units of
// prefix followed by a backslash.
static bool is_inside(const wunit* folded, const wunit* folded_prefix, size_t prefix_units) {
    for (size_t i = 0; i < prefix_units; i++) {
        if (folded[i] != folded_prefix[i]) return false;
    }
    return folded[prefix_units] == '\\';
}

void clear_way_for_entry(const wunit* target_directory, const wunit* name, const EntryList* old_entries,
                         const EntryList* old_pending, uint64_t observed) {
    wunit path[kPathCapacityUnits], old_path[kPathCapacityUnits], folded_name[kNameCapacityUnits];
    PlainRoot root;
    plain_root(&root, target_directory);
    fold_entry_name(folded_name, name);
    size_t name_units = wide_length(folded_name);
    if (!entry_path_of(path, target_directory, name)) return;
    size_t stop_units = wide_length(path);
    const EntryList* lists[] = {old_entries, old_pending};
    for (const EntryList* old : lists) {
        for (size_t i = 0; i < old->count; i++) {
            const wunit* folded = entry_list_key(old, i);
            if (!entry_path_of(old_path, target_directory, entry_list_name(old, i))) continue;
            if (is_inside(folded, folded_name, name_units)) {
                // A folder of older files where this entry goes: its files,
                // then the folders they leave empty, the entry's own last.
                if (remove_launchers_file(&root, old_path, &old->entries[i], observed) == kOldFileRemoved)
                    remove_empty_folders_of(&root, old_path, stop_units - 1);
            } else if (is_inside(folded_name, folded, wide_length(folded))) {
                // An older file where this entry needs a folder.
                remove_launchers_file(&root, old_path, &old->entries[i], observed);
            }
        }
    }
}

// parent (kPathCapacityUnits) becomes the folder that holds folder; false
// for a folder at the top of its drive.
static bool parent_of(wunit* parent, const wunit* folder) {
    wide_copy(parent, kPathCapacityUnits, folder, "the target path");
    cut_at_last_backslash(parent);
    return parent[0] != 0 && !wide_equal(parent, folder);
}

void remove_written_folder(const wunit* folder, const EntryList* entries, const EntryList* pending,
                           const EntryList* folders, uint64_t observed, const volatile long* stop) {
    wunit path[kPathCapacityUnits], parent[kPathCapacityUnits], folded[kNameCapacityUnits];
    if (!parent_of(parent, folder)) return;
    PlainRoot root;
    plain_root(&root, parent);
    // The folders of files removed or already gone (taken by an update,
    // removed by someone), each tried once after all files went.
    NameIndex emptied = {};
    bool busy_left = false;
    const EntryList* lists[] = {entries, pending};
    for (const EntryList* list : lists) {
        for (size_t i = 0; i < list->count; i++) {
            if (stop != nullptr && *stop != 0) {
                name_index_free(&emptied);
                return;
            }
            if (!entry_path_of(path, folder, entry_list_name(list, i))) continue;
            OldFileResult result = remove_launchers_file(&root, path, &list->entries[i], observed);
            busy_left = busy_left || result == kOldFileBusy;
            if (result != kOldFileRemoved && result != kOldFileGone) continue;
            const wunit* key = entry_list_key(list, i);
            size_t cut = folder_part_units(key);
            if (cut == 0) continue;
            // Kept with its last separator and a stand-in file name, as
            // remove_empty_folders walks up from a file.
            for (size_t u = 0; u <= cut; u++) folded[u] = key[u];
            folded[cut + 1] = '_';
            folded[cut + 2] = 0;
            name_index_add(&emptied, folded, 0);
        }
    }
    for (size_t i = 0; i < name_index_count(&emptied); i++)
        remove_empty_folders(&root, folder, name_index_key(&emptied, i));
    name_index_free(&emptied);
    remove_made_empty_folders(&root, folder, folders, nullptr);
    remove_leftovers(&root, folder, entries);
    // A file someone holds (a scanner, a viewer) stays for now: so does the
    // record that makes it the launcher's, for a later removal to finish.
    for (const char* name : kFolderFiles) {
        if (busy_left && name == kRecordName) continue;
        launcher_file_path(path, folder, name);
        remove_plain_file(&root, path);
    }
    remove_empty_folder(&root, folder);
}
