// Removing what the launcher wrote and no payload or start needs any more.
//
// The rule, decided here alone: the launcher removes only files it wrote
// itself and nobody changed since. A file is the launcher's when a start
// wrote it, took it from its previous version's folder, or found it
// holding exactly what an earlier record (or the journal of a killed pass)
// says the launcher wrote there; the record carries that as the entry's
// written mark. Such a file goes only while it is a plain regular file
// (never a link or other reparse point, nor reached through one) with
// exactly the size and checksum recorded, or trusted unread as
// folder/trust says. Folders go only when that left them empty and a
// payload named them. Everything else stays: files the user or the
// application made or changed, files never listed, and anything in use,
// which a later start tries again.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "folder/plain_file.h"
#include "payload/entry_list.h"

// How an entry's file came to be in the folder.
enum FileOrigin {
    kFileWritten,         // this start's pass wrote it
    kFileTaken,           // taken from the previous version's folder
    kFileFoundLaunchers,  // found as an earlier pass of the launcher's wrote it
    kFileFoundUsers,      // found holding the entry's bytes, never written by the launcher
};

// Marks entry with what its origin makes it: the launcher's (written) or
// not, and taken (its data reached the disk before the previous version's
// record vouched for it).
void note_file_origin(EntryInfo* entry, FileOrigin origin);

enum OldFileResult {
    kOldFileRemoved,
    kOldFileGone,     // nothing there any more
    kOldFileChanged,  // not the launcher's, or not the file that was written: it stays for good
    kOldFileBusy,     // in use: it stays for now
};

// Removes the file at path (below root) when entry says the launcher wrote
// it and it still holds exactly that (observed: the time of the record
// entry comes from).
OldFileResult remove_launchers_file(PlainRoot* root, const wunit* path, const EntryInfo* entry, uint64_t observed);

// Removes the payload's empty folders (folders, or nullptr) that the
// launcher made below folder, and the folders they leave empty, but for
// those kept lists (or nullptr): only while each is empty and plain.
void remove_made_empty_folders(PlainRoot* root, const wunit* folder, const EntryList* folders, const EntryList* kept);

// Removes the folders of the entry name below folder (which is root or
// below it), deepest first, while each is empty and plain; stops at the
// first that stays.
void remove_empty_folders(PlainRoot* root, const wunit* folder, const wunit* name);

// After a pass that verified every entry of current: removes the files of
// old_entries and old_pending (an earlier record's) that current does not
// list (observed: the earlier record's time). Those in use go into
// still_pending (empty on entry), for the new record.
void remove_old_files(const wunit* target_directory, const EntryList* old_entries, const EntryList* old_pending,
                      uint64_t observed, const EntryList* current, EntryList* still_pending);

// Before the entry name is written: where an earlier version left a file
// where the entry needs a folder, or a folder of its files where the entry
// is a file, those files (and the folders they leave empty) are removed.
// old_entries and old_pending may be empty.
void clear_way_for_entry(const wunit* target_directory, const wunit* name, const EntryList* old_entries,
                         const EntryList* old_pending, uint64_t observed);

// Removes from folder the launcher's files of entries and pending
// (observed: the time of the record they come from), the folders they
// leave empty, the empty folders it made (folders, or nullptr), the
// launcher's own files, and folder itself once empty.
// Everything is reached from the folder that holds folder, so that neither
// it nor anything in it is removed through a link. stop (or nullptr) is a
// flag another thread may set to end the work between two files; the
// record then stays, and a later start goes on. So it does while a file of
// the launcher's is held (kOldFileBusy): a later removal finishes.
void remove_written_folder(const wunit* folder, const EntryList* entries, const EntryList* pending,
                           const EntryList* folders, uint64_t observed, const volatile long* stop);
