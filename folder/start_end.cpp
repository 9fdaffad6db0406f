#include "folder/start_end.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/in_use.h"
#include "folder/other_folders.h"
#include "folder/record_writer.h"
#include "folder/removal.h"

// The end's two time limits, counted from the child's end: flushing for
// the record stops after kFlushBudgetMs (what is left stays vouched for by
// content), and the clean-up of other folders gets kCleanupGraceMs in all
// (what it has not done, a folder of thousands of files, is left to a
// later start rather than waited for).
enum : DWORD { kFlushBudgetMs = 1000, kCleanupGraceMs = 2000 };

static DWORD WINAPI remove_other_folders_quietly(void* context) {
    StartFolder* folder = static_cast<StartFolder*>(context);
    // Its reads and writes wait behind the application's.
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
    remove_other_folders(folder->path, folder->sibling_template, folder->application, &folder->stop_cleanup);
    return 0;
}

void start_folder_cleanup(StartFolder* folder) {
    if (folder->sibling_template == nullptr) return;
    folder->cleanup = CreateThread(nullptr, 0, remove_other_folders_quietly, folder, 0, nullptr);
    if (folder->cleanup == nullptr) remove_other_folders_quietly(folder);
}

// Gives the clean-up what is left of its grace after the child's end
// (ended, a tick count), then stops it between two files.
static void finish_folder_cleanup(StartFolder* folder, ULONGLONG ended) {
    if (folder->cleanup == nullptr) return;
    ULONGLONG spent = GetTickCount64() - ended;
    DWORD left = spent < kCleanupGraceMs ? (DWORD)(kCleanupGraceMs - spent) : 0;
    if (WaitForSingleObject(folder->cleanup, left) != WAIT_OBJECT_0) {
        InterlockedExchange(&folder->stop_cleanup, 1);
        WaitForSingleObject(folder->cleanup, INFINITE);
    }
    CloseHandle(folder->cleanup);
    folder->cleanup = nullptr;
}

void release_target_directory(StartFolder* folder, bool remove_written) {
    ULONGLONG ended = GetTickCount64();
    let_go_of_in_use_marker(folder->marker);
    folder->marker = nullptr;
    // Processes the child started may still run from the folder: a later
    // start removes it once they have ended.
    if (remove_written && !folder_job_is_busy(folder->path)) {
        finish_folder_cleanup(folder, ended);
        EntryList none = {};
        remove_written_folder(folder->path, &folder->entries, &none, folder->record.observed, nullptr);
        drop_vouching(&folder->record);
    } else {
        vouch_for_files(&folder->record, kFlushBudgetMs);
        finish_folder_cleanup(folder, ended);
    }
    entry_list_free(&folder->entries);
    entry_list_free(&folder->pending);
}
