// The byte layout of the record of a verified unpacking pass, which the
// target folder keeps (folder/record_file writes and reads the file).
//
// When every entry of a pass verified (written or found matching), the
// folder gets a record of what it then held: the payload's id, and each
// entry's name, size and checksum, with what the folder's listing showed of
// its file. A later start of the same payload compares the folder's
// listings with it and, when all match, starts the child without decoding
// or reading anything. Facts taken before the files' data reached the disk
// hold for the boot they were taken in alone: a start in another boot reads
// those files (after a crash the listing may have survived the data).
// Layout, little-endian:
//
//     magic         8 bytes "VOFREC06"
//     payload hash  8 bytes, XXH64 (seed 0) of the whole payload resource
//     observed      8 bytes, the file system's time just before the
//                   listings the entries' facts come from (100 ns units
//                   since 1601)
//     boot          8 bytes, the system's boot the record was written in
//                   (folder/trust.h), for the facts not yet durable
//     application   name units (2 bytes, 0 to 1023), the name's UTF-16LE
//                   units: the application the folder belongs to
//     entry count   8 bytes
//     entries       name units (2 bytes), the name's UTF-16LE units,
//                   size (8 bytes), checksum (4 bytes), flags (1 byte:
//                   1 when the launcher wrote the file, 0 when it found it
//                   already there; 2 when the facts below are known; 4
//                   with 2 when they are durable: the file's data was
//                   flushed before they were recorded), last write (8
//                   bytes), volume serial number (4 bytes), file index (8
//                   bytes); in payload order
//     pending count 8 bytes
//     pending       the same, for files of earlier payloads still to be
//                   removed (they were in use when their turn came)
//     folder count  8 bytes
//     folders       name units (2 bytes), the name's UTF-16LE units: the
//                   payload's empty folders (payload/folder_list.h), which
//                   go with the folder once empty
//     record hash   8 bytes, XXH64 (seed 0) of every byte before it
//
// Earlier records are read too: "VOFREC05" has no boot and only durable
// facts (its writer recorded facts only once flushed), "VOFREC04" no
// folders either, "VOFREC03" no observed time and no
// facts (its files are checked by content once), "VOFREC02" no application
// and no flags either, "VOFREC01" neither nor pending files. Files of
// records before "VOFREC03" count as found, never as written, and their
// folders belong to no application: the launcher removes nothing on their
// word alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/entry_list.h"

// A record larger than this is not one of ours.
enum : uint64_t { kRecordMaxBytes = 64ull << 20 };

uint64_t payload_hash(const unsigned char* resource, uint64_t length);

// The same hash taken in parts, for a payload read in chunks. begin's
// state is freed by end; out of memory ends the process.
struct PayloadHashState;
PayloadHashState* payload_hash_begin();
void payload_hash_update(PayloadHashState* state, const void* data, size_t length);
uint64_t payload_hash_end(PayloadHashState* state);

// The record of entries, pending and folders (nullptr for none) for the
// payload with hash payload_hash,
// in a newly allocated buffer the caller frees. Out of memory ends the
// process.
unsigned char* record_build(const EntryList* entries, const EntryList* pending, const EntryList* folders,
                            uint64_t payload_hash, uint64_t observed, uint64_t boot, const wunit* application,
                            size_t* record_bytes);

// Reads a record into payload_hash, observed (0 for an earlier record),
// boot (0 for an earlier record, whose facts are all durable), application (kNameCapacityUnits units; empty for an earlier record),
// entries, pending and folders (all empty on entry; folders may be nullptr
// to skip them), each keyed by its names as fold gives them.
// False, with the lists in any state, for a record that is damaged or lists
// a name the unpacking pass would refuse (two names for one file among
// them). The caller compares the payload hash.
bool record_parse(const unsigned char* record, size_t record_bytes, uint64_t* payload_hash, uint64_t* observed,
                  uint64_t* boot, wunit* application, EntryList* entries, EntryList* pending, EntryList* folders, NameFold fold);
