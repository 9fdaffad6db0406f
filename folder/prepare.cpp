#include "folder/prepare.h"

#include <windows.h>
#include <stdlib.h>

#include "folder/entry_paths.h"
#include "folder/folder_lock.h"
#include "folder/in_use.h"
#include "folder/journal.h"
#include "folder/leftovers.h"
#include "folder/listing.h"
#include "folder/removal.h"
#include "folder/record_file.h"
#include "folder/reuse.h"
#include "folder/unpack.h"
#include "folder/trust.h"
#include "folder/warm_check.h"
#include "paths/directories.h"
#include "payload/folder_list.h"
#include "payload/names.h"
#include "diagnostics/messages.h"
#include "diagnostics/report.h"

// What a killed pass noted it was about to write is the launcher's too,
// beside the files an earlier record left pending: both as one list.
static void launchers_pending_files(const wunit* folder, const EntryList* pending, EntryList* noted) {
    for (size_t i = 0; i < pending->count; i++) {
        const EntryInfo* info = &pending->entries[i];
        if (!entry_list_add(noted, entry_list_name(pending, i), entry_list_key(pending, i), info->size,
                            info->checksum))
            continue;
        EntryInfo* copy = &noted->entries[noted->count - 1];
        size_t name_offset = copy->name_offset, folded_offset = copy->folded_offset;
        *copy = *info;
        copy->name_offset = name_offset;
        copy->folded_offset = folded_offset;
    }
    read_journal(folder, noted);
}

static void add_folder(void* context, const wunit* name) {
    wunit folded[kNameCapacityUnits];
    fold_entry_name(folded, name);
    // A name listed twice is one folder.
    entry_list_add(static_cast<EntryList*>(context), name, folded, 0, 0);
}

// The payload's empty folders (payload/folder_list.h) into folders.
static void read_payload_folders(const unsigned char* resource, uint64_t length, EntryList* folders) {
    const unsigned char* list = nullptr;
    bool damaged = false;
    size_t bytes = find_folder_list(resource, length, &list, &damaged);
    if (damaged || (bytes != 0 && !for_each_listed_folder(list, bytes, add_folder, folders)))
        report_error(kMessageDecode);
}

// Makes the empty folders the payload lists, at every start: one the user
// removed is there again, as a missing file is.
static void make_empty_folders(const wunit* target, const EntryList* folders) {
    wunit path[kPathCapacityUnits];
    for (size_t i = 0; i < folders->count; i++) {
        if (!entry_path_of(path, target, entry_list_name(folders, i))) report_overflow("the entry path");
        if (!create_directory_and_parents(path)) report_system_error_at(kMessageUnpack, (long)GetLastError(), path);
    }
}

// After a full pass, what the folder's listing shows of the files before
// the child can touch them, and at once the record that vouches for them by
// it in this boot and says which files are the launcher's; it vouches for
// them in later boots too once they reached the disk (folder/vouching).
static void record_the_pass(StartFolder* folder) {
    EntryList* entries = &folder->entries;
    if (entries->count == 0) return;
    folder->record.observed = file_system_time(folder->path);
    ListedFile* found = static_cast<ListedFile*>(malloc(entries->count * sizeof(ListedFile) + 1));
    if (found == nullptr || !plan_vouching(&folder->record, entries->count)) report_error(kMessageNoMemory);
    list_entry_files(folder->path, entries, found, false);
    for (size_t i = 0; i < entries->count; i++) {
        grant_listing_trust(&entries->entries[i], &found[i]);
        // Found and taken files too: a killed pass may have moved them into
        // place before they reached the disk, and the previous version's
        // record may have vouched for its files in its boot alone.
        folder->record.to_flush[i] = entries->entries[i].listed;
    }
    free(found);
    write_record_file(folder->path, entries, &folder->pending, &folder->folders, folder->record.hash,
                      folder->record.observed, folder->application);
    remove_journal(folder->path);
    folder->record.found_as = record_file_state(folder->path);
}

// Marks for flushing the files a warm start's record vouches for in this
// boot alone: a start's end makes them durable where the start before did
// not get to (a start came too soon after it). True when there is one.
static bool plan_making_durable(const EntryList* entries, bool* to_flush) {
    bool any = false;
    for (size_t i = 0; i < entries->count; i++) {
        const EntryInfo* entry = &entries->entries[i];
        if (entry->listed && !entry->durable) to_flush[i] = any = true;
    }
    return any;
}

// The full pass into folder->entries, and what it leaves to do: the
// earlier payload's files this one does not list, and what the new record
// will say of every file.
static void run_full_pass(StartFolder* folder, const unsigned char* resource, uint64_t length, wunit* child_path,
                          const FolderRecord* record, const PassWatch* watch) {
    PayloadStream stream;
    const EntryList* old_entries = &record->entries;
    EntryList noted = {};
    launchers_pending_files(folder->path, &record->pending, &noted);
    OldFiles old = {old_entries, &noted, record->observed};
    // An update into a folder of its own takes what did not change from
    // the previous version's.
    ReuseSource* reuse = static_cast<ReuseSource*>(malloc(sizeof(ReuseSource)));
    bool reusing = reuse != nullptr && folder->sibling_template != nullptr &&
                   find_reuse_source(folder->path, folder->sibling_template, folder->application, reuse);
    payload_stream_open(&stream, resource, length);
    // Frames of entries' data are decoded only when the pass needs them
    // where files may already be right or be taken; a first start into an
    // empty folder decodes everything as fast as it can.
    bool may_skip = (reusing && !reuse->in_use) || old_entries->count > 0 || noted.count > 0;
    payload_stream_read_ahead(&stream, may_skip);
    if (watch != nullptr && watch->started != nullptr) watch->started(&stream);
    unpack_payload(&stream, folder->path, child_path, &folder->entries, &old, reusing ? reuse : nullptr,
                   watch != nullptr ? watch->cancel : nullptr);
    if (reusing) let_go_of_reuse_source(reuse);
    free(reuse);
    if (watch != nullptr && watch->ended != nullptr) watch->ended();
    payload_stream_close(&stream);
    read_payload_folders(resource, length, &folder->folders);
    make_empty_folders(folder->path, &folder->folders);
    // Reached only when every entry verified: the files of the earlier
    // payload that this one does not list can go, and the empty folders it
    // made that this one does not list.
    remove_old_files(folder->path, old_entries, &noted, record->observed, &folder->entries, &folder->pending);
    PlainRoot root;
    plain_root(&root, folder->path);
    remove_made_empty_folders(&root, folder->path, &record->folders, &folder->folders);
    entry_list_free(&noted);
    record_the_pass(folder);
}

bool prepare_target_directory(StartFolder* folder, const unsigned char* resource, uint64_t length, uint64_t hash,
                              wunit* child_path, const PassWatch* watch) {
    FolderRecord* old = static_cast<FolderRecord*>(calloc(1, sizeof(FolderRecord)));
    if (old == nullptr) report_error(kMessageNoMemory);
    RecordToWrite* record = &folder->record;
    *record = RecordToWrite{};
    record->folder = folder->path;
    record->application = folder->application;
    record->entries = &folder->entries;
    record->pending = &folder->pending;
    record->folders = &folder->folders;
    record->hash = hash;
    // Held for this work only: later starts wait for the folder to be
    // complete, never for this launcher's child.
    lock_target_directory(folder->path);
    folder->marker = hold_in_use_marker(folder->path);
    bool parsed = read_record_file(folder->path, old, &record->found_as);
    WarmCheck warm = kWarmChanged;
    bool no_leftovers = false;
    if (parsed && old->hash == hash && entry_path_of(child_path, folder->path, entry_list_name(&old->entries, 0))) {
        plan_vouching(record, old->entries.count);
        // A check that reads every file costs far more than what could
        // overlap it.
        const CheckOverlap* overlap = folder->check_content ? nullptr : folder->overlap;
        if (overlap != nullptr) overlap->begin(child_path);
        warm = check_recorded_files(folder->path, &old->entries, old->observed, folder->check_content,
                                    record->to_flush, &record->observed, &no_leftovers);
        if (overlap != nullptr && warm == kWarmChanged) overlap->give_up();
        bool flush_due = warm != kWarmChanged && record->to_flush != nullptr &&
                         plan_making_durable(&old->entries, record->to_flush);
        if (warm != kWarmReRecord && !flush_due) drop_vouching(record);
    }
    if (warm != kWarmChanged) {
        folder->entries = old->entries;
        old->entries = EntryList{};
        folder->folders = old->folders;
        old->folders = EntryList{};
        make_empty_folders(folder->path, &folder->folders);
        // Files of an earlier payload that were in use last time.
        EntryList none = {};
        remove_old_files(folder->path, &none, &old->pending, old->observed, &folder->entries, &folder->pending);
        if (warm == kWarmUnchanged) record->observed = old->observed;
        // New facts are recorded at once: the next start, however soon,
        // trusts them unread (in this boot).
        if (warm == kWarmReRecord || folder->pending.count != old->pending.count) {
            write_record_file(folder->path, &folder->entries, &folder->pending, &folder->folders, hash,
                              record->observed, folder->application);
            record->found_as = record_file_state(folder->path);
        }
    } else {
        run_full_pass(folder, resource, length, child_path, old, watch);
    }
    // The warm check's listings show the leftovers this would look for;
    // with thousands of files, looking again costs a start much of that.
    if (warm == kWarmChanged || !no_leftovers) {
        PlainRoot root;
        plain_root(&root, folder->path);
        remove_leftovers(&root, folder->path, &folder->entries);
    }
    free_folder_record(old);
    free(old);
    unlock_target_directory();
    return warm == kWarmChanged;
}

void* open_start_job(const StartFolder* folder) { return open_folder_job(folder->path); }

void let_go_of_folder_lock() { unlock_target_directory(); }
