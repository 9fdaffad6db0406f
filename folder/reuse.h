// Files an update takes from the folder of the version before it instead of
// writing them: an entry of 64 KiB or more whose name and size equal a file
// that version's record says the launcher wrote there, whose listing still
// shows what that record vouches for, and whose bytes, read now, give the
// entry's CRC-32, is renamed into the new folder. Only from a folder nobody
// uses: two versions never share one file, so a version that runs keeps
// its files and the new one gets them written.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "folder/plain_file.h"
#include "folder/record_file.h"

struct TakeAhead;

struct ReuseSource {
    wunit folder[kPathCapacityUnits];  // the previous version's folder
    wunit root_path[kPathCapacityUnits];  // the folder holding it
    PlainRoot root;                       // where its files are reached from
    FolderRecord record;
    bool in_use;                        // a start or the application uses it: take nothing
    void* lock;                         // its lock, held until let go
    TakeAhead* ahead;                   // its files checked on other threads, or nullptr
};

// Finds, beside target, the other folder of this application (as
// other_folders names them) whose record is the most recent, and holds its
// lock (so that no start of that version runs its pass meanwhile). False
// when there is none to be had. When the folder is unused, the files it
// could give up start being checked at once on threads of their own (a
// few hundred MB of them take a pass a tenth of a second on one), each
// kept open so that nobody can write to it until it is taken or let go.
bool find_reuse_source(const wunit* target, const wunit* sibling_template, const wunit* application,
                       ReuseSource* source);

// Makes entry_path (its folders created) the previous version's file of
// the entry (folded: its folded name) when it is that file, the launcher's,
// trusted by its listing (folder/trust) and holding the entry's bytes (its
// CRC-32 read now equals checksum). True when done.
bool take_unchanged_file(ReuseSource* source, const wunit* folded, uint64_t size, uint32_t checksum,
                         const wunit* entry_path);

// Renames entry_path, a file this pass took for the entry (folded), back to
// its name in the previous version's folder, for a pass that fails: that
// version then starts as before. True when done.
bool give_back_taken_file(ReuseSource* source, const wunit* folded, const wunit* entry_path);

void let_go_of_reuse_source(ReuseSource* source);
