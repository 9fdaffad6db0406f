#include "folder/prepare.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/entry_paths.h"
#include "folder/folder_lock.h"
#include "folder/in_use.h"
#include "folder/journal.h"
#include "folder/leftovers.h"
#include "folder/listing.h"
#include "folder/old_files.h"
#include "folder/other_folders.h"
#include "folder/record_file.h"
#include "folder/reuse.h"
#include "folder/unpack.h"
#include "folder/warm_check.h"
#include "diagnostics/messages.h"
#include "diagnostics/report.h"

// The full pass into folder->entries, and what it leaves to do: the
// earlier payload's files this one does not list, and what the new record
// will say of every file.
static void run_full_pass(StartFolder* folder, const unsigned char* resource, uint64_t length, wunit* child_path,
                          const FolderRecord* record, const PassWatch* watch) {
    PayloadStream stream;
    const EntryList* old_entries = &record->entries;
    // What a killed pass noted it was about to write is the launcher's too,
    // beside the files an earlier record left pending.
    EntryList noted = {};
    for (size_t i = 0; i < record->pending.count; i++) {
        const wunit* name = entry_list_name(&record->pending, i);
        const EntryInfo* info = &record->pending.entries[i];
        if (!entry_list_add(&noted, name, name, info->size, info->checksum)) continue;
        EntryInfo* copy = &noted.entries[noted.count - 1];
        size_t name_offset = copy->name_offset, folded_offset = copy->folded_offset;
        *copy = *info;
        copy->name_offset = name_offset;
        copy->folded_offset = folded_offset;
    }
    read_journal(folder->path, &noted);
    const EntryList* old_pending = &noted;
    OldFiles old = {old_entries, old_pending, record->observed};
    // An update into a folder of its own takes what did not change from
    // the previous version's.
    static ReuseSource reuse;
    bool reusing = folder->sibling_template != nullptr &&
                   find_reuse_source(folder->path, folder->sibling_template, folder->application, &reuse);
    payload_stream_open(&stream, resource, length);
    payload_stream_read_ahead(&stream);
    if (watch != nullptr && watch->started != nullptr) watch->started(&stream);
    unpack_payload(&stream, folder->path, child_path, &folder->entries, &old, reusing ? &reuse : nullptr,
                   watch != nullptr ? watch->cancel : nullptr);
    if (reusing) let_go_of_reuse_source(&reuse);
    if (watch != nullptr && watch->ended != nullptr) watch->ended();
    payload_stream_close(&stream);
    // Reached only when every entry verified: the files of the earlier
    // payload that this one does not list can go.
    remove_old_files(folder->path, old_entries, old_pending, record->observed, &folder->entries, &folder->pending);
    entry_list_free(&noted);
    // A record at once, which vouches for the files by content only (the
    // next start reads them) and says which files are the launcher's.
    EntryList* entries = &folder->entries;
    if (entries->count == 0) return;
    write_record_file(folder->path, entries, &folder->pending, folder->record.hash, 0, folder->application);
    remove_journal(folder->path);
    folder->record.found_as = record_file_state(folder->path);
    // The folder as it is now, before the child can touch it: once the
    // files reached the disk, the record vouches for these facts.
    folder->record.observed = file_system_time(folder->path);
    ListedFile* found = static_cast<ListedFile*>(malloc(entries->count * sizeof(ListedFile) + 1));
    folder->record.to_flush = static_cast<bool*>(malloc(entries->count * sizeof(bool) + 1));
    if (found == nullptr || folder->record.to_flush == nullptr) report_error(kMessageNoMemory);
    list_entry_files(folder->path, entries, found, false);
    for (size_t i = 0; i < entries->count; i++) {
        take_listed_facts(&entries->entries[i], &found[i]);
        entries->entries[i].listed = found[i].present && found[i].size == entries->entries[i].size;
        // Found files too: a killed pass may have moved them into place
        // before they reached the disk. Files taken from the previous
        // version had, before its record vouched for them.
        folder->record.to_flush[i] = !entries->entries[i].taken;
    }
    free(found);
}

bool prepare_target_directory(StartFolder* folder, const unsigned char* resource, uint64_t length, uint64_t hash,
                              wunit* child_path, const PassWatch* watch) {
    static FolderRecord old;
    RecordToWrite* record = &folder->record;
    *record = RecordToWrite{};
    record->folder = folder->path;
    record->application = folder->application;
    record->entries = &folder->entries;
    record->pending = &folder->pending;
    record->hash = hash;
    // Held for this work only: later starts wait for the folder to be
    // complete, never for this launcher's child.
    lock_target_directory(folder->path);
    folder->marker = hold_in_use_marker(folder->path);
    bool parsed = read_record_file(folder->path, &old, &record->found_as);
    WarmCheck warm = kWarmChanged;
    if (parsed && old.hash == hash && entry_path_of(child_path, folder->path, entry_list_name(&old.entries, 0)))
        warm = check_recorded_files(folder->path, &old.entries, old.observed, folder->check_content,
                                    &record->to_flush, &record->observed);
    if (warm != kWarmChanged) {
        folder->entries = old.entries;
        old.entries = EntryList{};
        // Files of an earlier payload that were in use last time.
        EntryList none = {};
        remove_old_files(folder->path, &none, &old.pending, old.observed, &folder->entries, &folder->pending);
        if (warm == kWarmUnchanged) record->observed = old.observed;
        if (warm == kWarmUnchanged && folder->pending.count != old.pending.count)
            write_record_file(folder->path, &folder->entries, &folder->pending, hash, old.observed,
                              folder->application);
    } else {
        run_full_pass(folder, resource, length, child_path, &old, watch);
    }
    remove_leftovers(folder->path, folder->path, &folder->entries);
    free_folder_record(&old);
    unlock_target_directory();
    return warm == kWarmChanged;
}

enum : DWORD { kCleanupGraceMs = 2000 };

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
// (ended, a tick count); what it has not done by then (a folder of
// thousands of files) is left to a later start rather than waited for.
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
        // The clean-up of other folders shares the removal's buffers.
        finish_folder_cleanup(folder, ended);
        EntryList none = {};
        remove_written_folder(folder->path, &folder->entries, &none, folder->record.observed, nullptr);
        free(folder->record.to_flush);
        folder->record.to_flush = nullptr;
    } else {
        // Vouching touches only this folder and shares no buffers with the
        // clean-up of the others, which goes on meanwhile.
        vouch_for_files(&folder->record);
        finish_folder_cleanup(folder, ended);
    }
    entry_list_free(&folder->entries);
    entry_list_free(&folder->pending);
}
