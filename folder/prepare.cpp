#include "folder/prepare.h"

#include "folder/entry_paths.h"
#include "folder/folder_lock.h"
#include "folder/in_use.h"
#include "folder/leftovers.h"
#include "folder/old_files.h"
#include "folder/other_folders.h"
#include "folder/record_file.h"
#include "folder/unpack.h"
#include "folder/warm_check.h"

// The full pass into folder->entries, and what it leaves to do: the
// earlier payload's files this one does not list, and the new record.
static void run_full_pass(StartFolder* folder, const unsigned char* resource, uint64_t length, uint64_t hash,
                          wunit* child_path, const EntryList* old_entries, const EntryList* old_pending,
                          const PassWatch* watch) {
    PayloadStream stream;
    OldFiles old = {old_entries, old_pending};
    payload_stream_open(&stream, resource, length);
    payload_stream_read_ahead(&stream);
    if (watch != nullptr && watch->started != nullptr) watch->started(&stream);
    unpack_payload(&stream, folder->path, child_path, &folder->entries, &old,
                   watch != nullptr ? watch->cancel : nullptr);
    if (watch != nullptr && watch->ended != nullptr) watch->ended();
    payload_stream_close(&stream);
    // Reached only when every entry verified: the files of the earlier
    // payload that this one does not list can go.
    EntryList still_pending = {};
    remove_old_files(folder->path, old_entries, old_pending, &folder->entries, &still_pending);
    if (folder->entries.count > 0)
        write_record_file(folder->path, &folder->entries, &still_pending, hash, folder->application);
    entry_list_free(&still_pending);
}

bool prepare_target_directory(StartFolder* folder, const unsigned char* resource, uint64_t length, uint64_t hash,
                              wunit* child_path, const wunit* sibling_template, const PassWatch* watch) {
    static FolderRecord old;
    // Held for this work only: later starts wait for the folder to be
    // complete, never for this launcher's child.
    lock_target_directory(folder->path);
    folder->marker = hold_in_use_marker(folder->path);
    bool parsed = read_record_file(folder->path, &old);
    bool matched = parsed && old.hash == hash && recorded_files_match(folder->path, &old.entries) &&
                   entry_path_of(child_path, folder->path, entry_list_name(&old.entries, 0));
    if (matched) {
        // Files of an earlier payload that were in use last time.
        if (old.pending.count > 0) {
            EntryList none = {}, still_pending = {};
            remove_old_files(folder->path, &none, &old.pending, &old.entries, &still_pending);
            if (still_pending.count != old.pending.count)
                write_record_file(folder->path, &old.entries, &still_pending, hash, folder->application);
            entry_list_free(&still_pending);
        }
        folder->entries = old.entries;
        old.entries = EntryList{};
    } else {
        run_full_pass(folder, resource, length, hash, child_path, &old.entries, &old.pending, watch);
    }
    remove_leftovers(folder->path, folder->path, &folder->entries);
    free_folder_record(&old);
    if (sibling_template != nullptr) remove_other_folders(folder->path, sibling_template, folder->application);
    unlock_target_directory();
    return !matched;
}

void release_target_directory(StartFolder* folder, bool remove_written) {
    let_go_of_in_use_marker(folder->marker);
    folder->marker = nullptr;
    // Processes the child started may still run from the folder: a later
    // start removes it once they have ended.
    if (remove_written && !folder_job_is_busy(folder->path)) {
        EntryList none = {};
        remove_written_folder(folder->path, &folder->entries, &none);
    }
    entry_list_free(&folder->entries);
}
