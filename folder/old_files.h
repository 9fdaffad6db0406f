// Removing files the launcher wrote that no payload needs any more.
//
// The launcher removes only files it wrote itself and nobody changed since:
// a file named in a record of the folder that is still a plain regular file
// (never a link or other reparse point) with exactly the size and checksum
// recorded. Folders are removed only when that left them empty and a
// payload named them. Everything else stays: files the user or the
// application made or changed, files never listed, and anything in use,
// which a later start tries again.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "payload/entry_list.h"

enum OldFileResult {
    kOldFileRemoved,
    kOldFileGone,     // nothing there any more
    kOldFileChanged,  // not the file that was written: it stays for good
    kOldFileBusy,     // in use: it stays for now
};

// Removes the file at path (below root, folder/plain_file) when it is
// plain and holds exactly entry's size bytes with its checksum (as
// recorded: 1 in place of a CRC-32 of 0). A file that still shows the
// size, last write and identity recorded for it (and was not written within
// the racy window of observed, the record's time) is that file without
// being read.
OldFileResult remove_file_if_unchanged(const wunit* root, const wunit* path, const EntryInfo* entry,
                                       uint64_t observed);

// Removes the folders of the entry name below folder (which is root or
// below it), deepest first, while each is empty and plain; stops at the
// first that stays.
void remove_empty_folders(const wunit* root, const wunit* folder, const wunit* name);

// After a pass that verified every entry of current: removes the files of
// old_entries and old_pending (an earlier record's) that current does not
// list, as above (observed: the earlier record's time). Those in use go
// into still_pending (empty on entry), for the new record.
void remove_old_files(const wunit* target_directory, const EntryList* old_entries, const EntryList* old_pending,
                      uint64_t observed, const EntryList* current, EntryList* still_pending);

// Before the entry name is written: where an earlier version left a file
// where the entry needs a folder, or a folder of its files where the entry
// is a file, those unchanged files (and the folders they leave empty) are
// removed. old_entries and old_pending may be empty.
void clear_way_for_entry(const wunit* target_directory, const wunit* name, const EntryList* old_entries,
                         const EntryList* old_pending, uint64_t observed);
