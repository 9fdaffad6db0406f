#include "folder/other_folders.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/entry_paths.h"
#include "folder/folder_lock.h"
#include "folder/in_use.h"
#include "folder/removal.h"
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

// A folder of the application's: removed when no start uses it, which its
// marker tells, no start is in its pass, which its lock tells, and no
// process of the application runs, which its job tells. It is this
// application's only when its record, whole and current, names this
// application: a folder without one (the user's, another application's, an
// earlier launcher's) is never touched.
FolderRemoval remove_application_folder(const wunit* folder, const wunit* application, const volatile long* stop) {
    void* lock = try_lock_directory(folder);
    if (lock == nullptr) return kFolderStarting;
    FolderRemoval result = kFolderNotApplications;
    wunit parent[kPathCapacityUnits];
    FolderRecord* record = static_cast<FolderRecord*>(calloc(1, sizeof(FolderRecord)));
    if (record != nullptr && read_record_file(folder, record, nullptr)) {
        PlainRoot root;
        if (application[0] == 0 || !wide_equal(record->application, application) || !parent_of(parent, folder)) {
            result = kFolderNotApplications;
        } else if (folder_job_is_busy(folder)) {
            result = kFolderInUse;
        } else {
            plain_root(&root, parent);
            if (!take_unused_marker(&root, folder)) {
                result = kFolderInUse;
            } else {
                remove_written_folder(folder, &record->entries, &record->pending, &record->folders, record->observed,
                                      stop);
                result = GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES ? kFolderRemoved : kFolderKeptFiles;
            }
        }
        free_folder_record(record);
    }
    free(record);
    unlock_directory(lock);
    return result;
}

void for_each_other_folder(const wunit* target, const wunit* sibling_template, void (*visit)(void*, const wunit*),
                           void* context) {
    wunit pattern[kPathCapacityUnits], sibling[kPathCapacityUnits];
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
        // Runs in maintenance runs and beside a start's pass, which end
        // nothing on another folder's account: a folder whose own files
        // could not be named is no folder of this application's to look at.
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
    if (removal->stop == nullptr || *removal->stop == 0)
        remove_application_folder(folder, removal->application, removal->stop);
}

void remove_other_folders(const wunit* target, const wunit* sibling_template, const wunit* application,
                          const volatile long* stop) {
    Removal removal = {application, stop};
    for_each_other_folder(target, sibling_template, remove_if_unused, &removal);
}
