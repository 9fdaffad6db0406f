// Making the target folder hold the payload's files before the child
// starts: the folder room's entry for the start of a start (its end is
// folder/end_of_start's).
//
// Under the folder's lock: when the folder's record belongs to this payload
// and every file it lists is still as recorded (warm_check), nothing is
// decoded and nothing written. Otherwise the full unpacking pass runs, and
// once every entry verified a new record is written, which vouches for the
// files by their listings in this boot (folder/vouching); the files of the earlier payload this one does not
// list go (removal), and so do the launcher's leftovers.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "folder/vouching.h"
#include "payload/entry_list.h"
#include "payload/stream.h"

// Told when a full pass starts (with its stream, whose input position shows
// how far it is) and when it has ended, on the main thread; for a progress
// window. Either may be nullptr. cancel, when not nullptr, is a flag another
// thread may set to stop the pass at the next entry boundary.
struct PassWatch {
    void (*started)(const PayloadStream* stream);
    void (*ended)();
    const volatile long* cancel;
};

// What the caller does while a warm check runs (the launcher creates its
// child ahead, launcher/start_child): begin is told the child's path once
// the folder's record names it for this payload and the check goes by
// listings, give_up when that check then found a change, before anything
// is decoded or written.
struct CheckOverlap {
    void (*begin)(const wunit* child_path);
    void (*give_up)();
};

// One start's hold on its target folder, from prepare to release.
struct StartFolder {
    const wunit* path;   // the target folder, no trailing backslash
    const wunit* application;  // the application's name, which its records carry
    bool check_content;  // the warm check reads every file (--check-files content)
    EntryList entries;   // what the folder now holds for this payload
    EntryList pending;   // files of earlier payloads still to be removed
    EntryList folders;   // the payload's empty folders
    void* marker;        // the in-use marker, held until release
    RecordToWrite record;  // what the record is to vouch for once the child has ended
    const wunit* sibling_template;  // names other folders of this application, or nullptr
    const CheckOverlap* overlap;    // or nullptr
};

// resource is the whole payload (its magic checked by the caller), hash its
// payload_hash. Fills child_path (kPathCapacityUnits) with the first entry's
// full path, or leaves it empty for a payload without entries. After a full
// pass, files of the folder's earlier payload that this one does not list
// are removed (unchanged ones only), before the child can see them. watch
// may be nullptr. The start holds the folder's in-use marker until
// release_target_directory. Returns true when the payload was decoded,
// false when the record sufficed. Errors end the process.
bool prepare_target_directory(StartFolder* folder, const unsigned char* resource, uint64_t length, uint64_t hash,
                              wunit* child_path, const PassWatch* watch);

// The job the child and every process it starts are to run in: the folder
// counts as in use while any of them runs. nullptr where the system gives
// none (the child still runs; only its hand-offs then do not keep the folder
// in use). Named after the folder as its lock knows it: opened once
// prepare_target_directory has taken the lock (from CheckOverlap's begin,
// or after it returned).
void* open_start_job(const StartFolder* folder);

// Gives up the folder's lock at once, when a start that failed waits on a
// person (an error box): no other start waits behind it, and the next one
// repairs what this one left half done. Does nothing when it is not held.
void let_go_of_folder_lock();
