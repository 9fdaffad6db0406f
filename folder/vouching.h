// Vouching for files in the folder's record across restarts: a start's
// record trusts the listings it took at once, but only for the boot it was
// written in (folder/trust.h); a file becomes durable, trusted by its
// listing in every later boot too, once its data was flushed to the disk,
// so that a power cut can never leave a record that trusts a file whose
// data never got there.
//
// Flushing needs a handle with write access, which an application opening
// its own files without write sharing (as the loader opens every DLL)
// would collide with. So it happens only when the folder is used by
// nobody: after the child has ended, with no start between its pass and
// its child's end (the in-use marker) and no process of the application
// left (the folder's job), under the folder's lock. Until then the record
// vouches for them in its own boot only: a start after a restart reads
// them once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"
#include "folder/launcher_files.h"
#include "folder/record_file.h"
#include "payload/entry_list.h"

// Files to vouch for. Each entry holds the facts the folder's listing
// showed of its file when the start verified it, marked listed (or not
// listed, when the listing did not show a plain file of the entry's size),
// and durable when they were so already.
struct RecordToWrite {
    const wunit* folder;
    const wunit* application;
    EntryList* entries;
    const EntryList* pending;
    const EntryList* folders;   // the payload's empty folders, or nullptr
    uint64_t hash;
    uint64_t observed;          // the file system's time before those listings
    bool* to_flush;             // per entry: its data may not be on the disk yet; nullptr: nothing to vouch for
    RecordFileState found_as;   // the record file as the start left it
};

// Gives record to_flush marks for count entries, all false; false (and
// nothing to record) when there is no memory for them.
bool plan_vouching(RecordToWrite* record, size_t count);

// Lets go of the marks: nothing is to be recorded.
void drop_vouching(RecordToWrite* record);


// What is to be vouched for, written to the folder's vouch file for the
// launcher's maintenance run, which vouches once nobody uses the folder:
// the record to write (with the facts the listings showed and the listed
// marks), the record file's state as the start left it, and the marks.
// Drops the marks. False when it could not be written (nothing vouches
// then beyond content).
bool hand_over_vouching(RecordToWrite* record);

// Reads and removes folder's vouch file (under the folder's lock): record
// becomes what it holds, its lists and names in into (empty on entry;
// freed by the caller). False when there is none to be had.
bool take_over_vouching(const wunit* folder, FolderRecord* into, RecordToWrite* record);

enum : uint64_t { kNoFlushBudget = ~(uint64_t)0 };

// When nobody uses the folder: flushes the files marked to_flush (in
// slices under the folder's lock, for at most budget_ms, or all with
// kNoFlushBudget), marking them durable (those not reached stay vouched
// for in this boot alone), lists the folders again (an entry stays listed
// only when its facts did not change) and, under the lock, writes the
// record unless another start wrote one since. Then drops
// the marks. With kNoFlushBudget (a maintenance run, which no one waits
// for) it also waits out the racy window of files written just before the
// facts were taken and reads them, so that the record can vouch for them
// by listing too.
void vouch_for_files(RecordToWrite* record, uint64_t budget_ms);
