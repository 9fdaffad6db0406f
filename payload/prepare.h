// Making the target folder hold the payload's files before the child starts.
//
// Under the folder's lock: when the folder's record belongs to this payload
// and every file it lists still has its recorded size and checksum, nothing
// is decoded and nothing written. Otherwise the full unpacking pass runs, and
// a new record is written once every entry verified.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "payload/stream.h"

// resource is the whole payload (its magic checked by the caller), hash its
// payload_hash. Fills child_path (kPathCapacityUnits) with the first entry's
// full path, or leaves it empty for a payload without entries. After a full
// pass, files of the folder's earlier payload that this one does not list
// are removed (unchanged ones only). With sibling_template, unused folders
// beside the target whose names its last component gives for another start
// or version are removed too (name_fits_last_component). The start holds the folder's in-use marker
// until release_target_directory. Returns true when the payload was
// decoded, false when the record sufficed. Errors end the process.
bool prepare_target_directory(const unsigned char* resource, uint64_t length, uint64_t hash,
                              const wunit* target_directory, wunit* child_path, const wunit* sibling_template);

// Told when a full pass starts (with its stream, whose input position shows
// how far it is) and when it has ended, on the main thread; for a progress
// window. Either may be nullptr.
struct PassWatch {
    void (*started)(const PayloadStream* stream);
    void (*ended)();
};
void set_pass_watch(const PassWatch* watch);

// Called once the child has ended: lets go of the in-use marker and, with
// remove_written (a folder of this start alone), removes what the start
// wrote there and nobody changed, and the folder once empty.
void release_target_directory(const wunit* target_directory, bool remove_written);
