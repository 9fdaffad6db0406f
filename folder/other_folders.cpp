#include "folder/other_folders.h"

#include <windows.h>

#include "folder/entry_paths.h"
#include "folder/folder_lock.h"
#include "folder/in_use.h"
#include "folder/leftovers.h"
#include "folder/old_files.h"
#include "folder/plain_file.h"
#include "folder/record_file.h"
#include "paths/template.h"

// parent (kPathCapacityUnits) becomes the folder that holds folder; false
// for a folder at the top of its drive.
static bool parent_of(wunit* parent, const wunit* folder) {
    wide_copy(parent, kPathCapacityUnits, folder, "the target path");
    cut_at_last_backslash(parent);
    return parent[0] != 0 && !wide_equal(parent, folder);
}

void remove_written_folder(const wunit* folder, const EntryList* entries, const EntryList* pending,
                           uint64_t observed, const volatile long* stop) {
    static wunit path[kPathCapacityUnits], root[kPathCapacityUnits], folded[kNameCapacityUnits];
    if (!parent_of(root, folder)) return;
    // The folders of files removed or already gone (taken by an update,
    // removed by someone), each tried once after all files went.
    EntryList emptied = {};
    const EntryList* lists[] = {entries, pending};
    for (const EntryList* list : lists) {
        for (size_t i = 0; i < list->count; i++) {
            // Stopped: the record stays, and a later start goes on.
            if (stop != nullptr && *stop != 0) {
                entry_list_free(&emptied);
                return;
            }
            const wunit* name = entry_list_name(list, i);
            if (!list->entries[i].written || !entry_path_of(path, folder, name)) continue;
            OldFileResult result = remove_file_if_unchanged(root, path, &list->entries[i], observed);
            if (result != kOldFileRemoved && result != kOldFileGone) continue;
            fold_entry_name(folded, name);
            size_t cut = folder_part_units(folded);
            if (cut == 0) continue;
            // Kept with its last separator and a stand-in file name, as
            // remove_empty_folders walks up from a file.
            folded[cut + 1] = '_';
            folded[cut + 2] = 0;
            entry_list_add(&emptied, folded, folded, 0, 0);
        }
    }
    for (size_t i = 0; i < emptied.count; i++) remove_empty_folders(root, folder, entry_list_name(&emptied, i));
    entry_list_free(&emptied);
    remove_leftovers(root, folder, entries);
    launcher_file_path(path, folder, kRecordName);
    remove_plain_file(root, path);
    launcher_file_path(path, folder, kInUseName);
    remove_plain_file(root, path);
    remove_empty_folder(root, folder);
}

// One folder of another version or start: removed when no start uses it,
// which its marker tells, and no start is in its pass, which its lock tells.
// It is this application's only when its record, whole and current, names
// this application: a folder without one (the user's, another
// application's, an earlier launcher's) is never touched.
static void remove_unused_version(const wunit* folder, const wunit* application, const volatile long* stop) {
    void* lock = try_lock_directory(folder);
    if (lock == nullptr) return;
    static wunit root[kPathCapacityUnits];
    static FolderRecord record;
    if (read_record_file(folder, &record, nullptr)) {
        if (application[0] != 0 && wide_equal(record.application, application) && !folder_job_is_busy(folder) &&
            parent_of(root, folder) && take_unused_marker(root, folder))
            remove_written_folder(folder, &record.entries, &record.pending, record.observed, stop);
        free_folder_record(&record);
    }
    unlock_directory(lock);
}

void for_each_other_folder(const wunit* target, const wunit* sibling_template, void (*visit)(void*, const wunit*),
                           void* context) {
    static wunit pattern[kPathCapacityUnits], sibling[kPathCapacityUnits];
    size_t target_units = wide_length(target);
    size_t start = target_units;
    while (start > 0 && target[start - 1] != '\\') start--;
    if (start == 0) return;
    const wunit* own = target + start;
    wide_copy(pattern, kPathCapacityUnits, target, "the target path");
    pattern[start] = '*';
    pattern[start + 1] = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const wunit* name = found.cFileName;
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (CompareStringOrdinal(name, -1, own, -1, TRUE) == CSTR_EQUAL) continue;
        if (!name_fits_last_component(sibling_template, name)) continue;
        // Runs on the clean-up thread too, which must never end the
        // process: a folder whose own files could not be named is no
        // folder of this application's to look at.
        if (start + wide_length(name) + kLauncherFileRoomUnits > kPathCapacityUnits) continue;
        wide_copy(sibling, kPathCapacityUnits, target, "the target path");
        sibling[start] = 0;
        wide_append(sibling, kPathCapacityUnits, name, "the target path");
        visit(context, sibling);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

struct Removal {
    const wunit* application;
    const volatile long* stop;
};

static void remove_if_unused(void* context, const wunit* folder) {
    Removal* removal = static_cast<Removal*>(context);
    if (removal->stop == nullptr || *removal->stop == 0) remove_unused_version(folder, removal->application, removal->stop);
}

void remove_other_folders(const wunit* target, const wunit* sibling_template, const wunit* application,
                          const volatile long* stop) {
    Removal removal = {application, stop};
    for_each_other_folder(target, sibling_template, remove_if_unused, &removal);
}
