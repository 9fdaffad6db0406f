#include "folder/old_files.h"

#include <windows.h>

#include "folder/entry_paths.h"
#include "folder/file_checksum.h"
#include "folder/listing.h"
#include "folder/plain_file.h"

OldFileResult remove_file_if_unchanged(const wunit* root, const wunit* path, const EntryInfo* entry,
                                       uint64_t observed) {
    static unsigned char chunk[kChecksumChunkBytes];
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
    // An empty file has no usable checksum: its length alone tells.
    LARGE_INTEGER length;
    bool same = (!write_is_racy(entry->write_time, observed) && open_file_matches(file, entry)) ||
                (entry->size == 0 ? GetFileSizeEx(file, &length) && length.QuadPart == 0
                                  : checksum_open_file(file, entry->size, chunk) == entry->checksum);
    if (!same) {
        CloseHandle(file);
        return kOldFileChanged;
    }
    // A running program's file, or one held without delete sharing, stays.
    return remove_opened_file(file) ? kOldFileRemoved : kOldFileBusy;
}

// Removes folders of path (a full path) from its deepest down to, not
// including, the first stop_units units.
static void remove_empty_folders_of(const wunit* root, wunit* path, size_t stop_units) {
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

void remove_empty_folders(const wunit* root, const wunit* folder, const wunit* name) {
    static wunit path[kPathCapacityUnits];
    if (entry_path_of(path, folder, name)) remove_empty_folders_of(root, path, wide_length(folder));
}

static void remove_dropped_file(const wunit* target_directory, const wunit* name, const EntryInfo* info,
                            uint64_t observed, EntryList* still_pending) {
    static wunit path[kPathCapacityUnits], folded[kNameCapacityUnits];
    // A file the launcher found already there is the user's.
    if (!info->written || !entry_path_of(path, target_directory, name)) return;
    switch (remove_file_if_unchanged(target_directory, path, info, observed)) {
    case kOldFileRemoved:
        remove_empty_folders(target_directory, target_directory, name);
        break;
    case kOldFileBusy:
        if (still_pending != nullptr) {
            fold_entry_name(folded, name);
            if (entry_list_add(still_pending, name, folded, info->size, info->checksum))
                still_pending->entries[still_pending->count - 1].written = true;
        }
        break;
    case kOldFileGone:
    case kOldFileChanged:
        break;
    }
}

void remove_old_files(const wunit* target_directory, const EntryList* old_entries, const EntryList* old_pending,
                      uint64_t observed, const EntryList* current, EntryList* still_pending) {
    static wunit folded[kNameCapacityUnits];
    const EntryList* lists[] = {old_entries, old_pending};
    for (const EntryList* old : lists) {
        for (size_t i = 0; i < old->count; i++) {
            const wunit* name = entry_list_name(old, i);
            fold_entry_name(folded, name);
            if (entry_list_contains(current, folded)) continue;
            remove_dropped_file(target_directory, name, &old->entries[i], observed, still_pending);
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
    static wunit path[kPathCapacityUnits], old_path[kPathCapacityUnits];
    static wunit folded_name[kNameCapacityUnits], folded[kNameCapacityUnits];
    fold_entry_name(folded_name, name);
    size_t name_units = wide_length(folded_name);
    if (!entry_path_of(path, target_directory, name)) return;
    size_t stop_units = wide_length(path);
    const EntryList* lists[] = {old_entries, old_pending};
    for (const EntryList* old : lists) {
        for (size_t i = 0; i < old->count; i++) {
            const wunit* old_name = entry_list_name(old, i);
            if (!old->entries[i].written) continue;
            fold_entry_name(folded, old_name);
            if (is_inside(folded, folded_name, name_units)) {
                // A folder of older files where this entry goes: its files,
                // then the folders they leave empty, the entry's own last.
                if (!entry_path_of(old_path, target_directory, old_name)) continue;
                if (remove_file_if_unchanged(target_directory, old_path, &old->entries[i], observed) ==
                    kOldFileRemoved)
                    remove_empty_folders_of(target_directory, old_path, stop_units - 1);
            } else if (is_inside(folded_name, folded, wide_length(folded))) {
                // An older file where this entry needs a folder.
                if (entry_path_of(old_path, target_directory, old_name))
                    remove_file_if_unchanged(target_directory, old_path, &old->entries[i], observed);
            }
        }
    }
}
