// The record file of the target folder: read whole, and written under a
// name of its own then moved over the last one, so that the folder always
// holds a whole record or none. The bytes inside are payload/record's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"
#include "folder/launcher_files.h"
#include "payload/entry_list.h"


// The record file as a start found it: a record written since (by another
// start) has another identity, since each is moved into place new.
struct RecordFileState {
    bool present;
    uint64_t file_index;
    uint64_t write_time;
};

// What a folder's record says.
struct FolderRecord {
    uint64_t hash;                           // the payload's
    uint64_t observed;                       // the file system's time before its facts were listed; 0 for none
    uint64_t boot;                           // the boot it was written in (folder/trust.h); 0 for an earlier one
    wunit application[kNameCapacityUnits];  // empty for an earlier launcher's record
    EntryList entries;
    EntryList pending;
    EntryList folders;  // the payload's empty folders the pass made
};

// Reads folder's record into record (its lists empty on entry). False,
// with both lists empty again, when there is none or it is not a whole
// record of ours. Read in another boot than its own, the facts it does
// not hold durable are not trusted.
// found_as, when not nullptr, receives the state of the record file.
bool read_record_file(const wunit* folder, FolderRecord* record, RecordFileState* found_as);

// The record file's state now.
RecordFileState record_file_state(const wunit* folder);

void free_folder_record(FolderRecord* record);

// Writes the launcher's file named file_name in folder whole: under a name
// of its own, then moved over the last one. False when it could not be.
bool write_launcher_file(const wunit* folder, const char* file_name, const unsigned char* bytes, size_t count);

// The whole launcher's file named file_name in folder (at most
// kRecordMaxBytes), newly allocated, or nullptr when there is none or it
// cannot be read; found_as (or nullptr) receives its state.
unsigned char* read_launcher_file(const wunit* folder, const char* file_name, size_t* length_bytes,
                                  RecordFileState* found_as);

// Writes folder's record. It only saves work on later starts: a record
// that cannot be written is simply left out.
void write_record_file(const wunit* folder, const EntryList* entries, const EntryList* pending,
                       const EntryList* folders, uint64_t hash, uint64_t observed, const wunit* application);
