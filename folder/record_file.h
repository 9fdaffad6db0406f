// The record file of the target folder: read whole, and written under a
// name of its own then moved over the last one, so that the folder always
// holds a whole record or none. The bytes inside are payload/record's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"
#include "payload/entry_list.h"

extern const char kRecordName[];  // "~vortel-onefile.record", beside the files

// What a folder's record says.
struct FolderRecord {
    uint64_t hash;                           // the payload's
    wunit application[kNameCapacityUnits];  // empty for an earlier launcher's record
    EntryList entries;
    EntryList pending;
};

// Reads folder's record into record (its lists empty on entry). False,
// with both lists empty again, when there is none or it is not a whole
// record of ours.
bool read_record_file(const wunit* folder, FolderRecord* record);

void free_folder_record(FolderRecord* record);

// Writes folder's record. It only saves work on later starts: a record
// that cannot be written is simply left out.
void write_record_file(const wunit* folder, const EntryList* entries, const EntryList* pending, uint64_t hash,
                       const wunit* application);
