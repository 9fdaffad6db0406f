#include "folder/end_of_start.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/folder_lock.h"
#include "folder/in_use.h"
#include "folder/other_folders.h"
#include "folder/record_file.h"
#include "folder/vouching.h"
#include "folder/removal.h"

// Without a maintenance run, flushing for the record stops after this
// long after the child's end (what is left stays vouched for by content).
enum : DWORD { kFlushBudgetMs = 1000 };

// How long a maintenance run waits for the folder's job to empty after
// the launcher ended: the child's hand-offs may run on for hours, and a
// later start's run takes the work up again then.
enum : DWORD { kJobWaitMs = 5000, kJobPollMs = 50 };

static void note_other_folder(void* context, const wunit*) {
    *static_cast<bool*>(context) = true;
}

unsigned end_work(StartFolder* folder, bool per_start) {
    unsigned work = 0;
    if (per_start) work |= kEndRemovesFolder;
    else if (folder->record.to_flush != nullptr) work |= kEndVouches;
    bool others = false;
    if (folder->sibling_template != nullptr)
        for_each_other_folder(folder->path, folder->sibling_template, note_other_folder, &others);
    if (others) work |= kEndRemovesOthers;
    return work;
}

void hand_over_end(StartFolder* folder, unsigned work) {
    // A folder of this start alone is removed, never vouched for; the run
    // takes the facts it removes by from the vouch file all the same.
    if (work & (kEndVouches | kEndRemovesFolder)) hand_over_vouching(&folder->record);
    else drop_vouching(&folder->record);
}

void leave_target_directory(StartFolder* folder) {
    let_go_of_in_use_marker(folder->marker);
    folder->marker = nullptr;
    entry_list_free(&folder->entries);
    entry_list_free(&folder->pending);
    entry_list_free(&folder->folders);
}

void release_target_directory(StartFolder* folder, bool remove_written) {
    let_go_of_in_use_marker(folder->marker);
    folder->marker = nullptr;
    // Processes the child started may still run from the folder: a later
    // start removes it once they have ended.
    if (remove_written && !folder_job_is_busy(folder->path)) {
        EntryList none = {};
        remove_written_folder(folder->path, &folder->entries, &none, &folder->folders, folder->record.observed,
                              nullptr);
        drop_vouching(&folder->record);
    } else {
        vouch_for_files(&folder->record, kFlushBudgetMs);
    }
    leave_target_directory(folder);
}

// True once no process of the application runs in the folder's job.
static bool wait_for_empty_job(const wunit* folder) {
    for (DWORD waited = 0; folder_job_is_busy(folder); waited += kJobPollMs) {
        if (waited >= kJobWaitMs) return false;
        Sleep(kJobPollMs);
    }
    return true;
}

// The folder's vouch file taken over, or its record when there is none:
// what the start left, to vouch for or to remove by.
static bool take_over_end(const wunit* folder, FolderRecord* left, RecordToWrite* record) {
    void* lock = wait_for_directory_lock(folder);
    if (lock == nullptr) return false;
    bool taken = take_over_vouching(folder, left, record);
    unlock_directory(lock);
    return taken;
}

void maintain_other_folders(const wunit* folder, unsigned work, const wunit* sibling_template,
                            const wunit* application) {
    if ((work & kEndRemovesOthers) && sibling_template != nullptr)
        remove_other_folders(folder, sibling_template, application, nullptr);
}

void maintain_own_folder(const wunit* folder, unsigned work) {
    if (!(work & (kEndVouches | kEndRemovesFolder)) || !wait_for_empty_job(folder)) return;
    FolderRecord* left = static_cast<FolderRecord*>(calloc(1, sizeof(FolderRecord)));
    if (left == nullptr) return;
    RecordToWrite record = {};
    if (take_over_end(folder, left, &record)) {
        if (work & kEndRemovesFolder) {
            remove_written_folder(folder, &left->entries, &left->pending, &left->folders, left->observed, nullptr);
            drop_vouching(&record);
        } else {
            vouch_for_files(&record, kNoFlushBudget);
        }
        free_folder_record(left);
    } else if ((work & kEndRemovesFolder) && read_record_file(folder, left, nullptr)) {
        remove_written_folder(folder, &left->entries, &left->pending, &left->folders, left->observed, nullptr);
        free_folder_record(left);
    }
    free(left);
}

void run_maintenance_steps(const wunit* folder, unsigned work, const wunit* sibling_template,
                           const wunit* application, void (*wait_for_launcher)(void*), void* context) {
    void* lock = wait_for_maintenance_lock(folder);
    maintain_other_folders(folder, work, sibling_template, application);
    if (lock != nullptr) unlock_directory(lock);
    wait_for_launcher(context);
    lock = wait_for_maintenance_lock(folder);
    maintain_own_folder(folder, work);
    if (lock != nullptr) unlock_directory(lock);
}
