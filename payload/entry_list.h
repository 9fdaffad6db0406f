// The entries of a payload or a record: their names, sizes and checksums in
// payload order, found by their names as Windows compares them (folded:
// one case, "\" for "/"), so that two entries naming one file are found
// before the second is written. And an index of folded names alone, for
// what is not a file: folder names, names standing for entry numbers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"

struct EntryInfo {
    size_t name_offset;    // into EntryList::units: the name as stored
    size_t folded_offset;  // into EntryList::units: the name as compared
    uint64_t size;
    uint32_t checksum;
    // The launcher wrote (or moved into place) this file, as opposed to
    // finding it already there: only such files are ever its to remove.
    bool written;
    // Taken from the previous version's folder by this start's pass (not
    // written by it): its data reached the disk before that folder's
    // record vouched for it.
    bool taken;
    // What the folder's listing showed of the file once it verified, when
    // listed: a later start that finds the same trusts the file without
    // reading it, in the boot the record was written in; in a later boot
    // only when durable too (its data had reached the disk before the
    // record said so).
    bool listed;
    bool durable;
    uint32_t volume;       // volume serial number
    uint64_t file_index;   // the file's identity on its volume
    uint64_t write_time;   // last write, in 100 ns units since 1601
};

struct EntryList {
    wunit* units;  // every name, each ending in a 0 unit
    size_t units_used;
    size_t units_capacity;
    EntryInfo* entries;
    size_t count;
    size_t capacity;
    uint32_t* slots;  // open-addressed index: entry number + 1, or 0 for free
    size_t slot_count;
};

// folded (kNameCapacityUnits) becomes name as the file system compares
// names: the folder room gives Windows' own mapping, tests a stand-in.
typedef void (*NameFold)(wunit* folded, const wunit* name);

// Adds an entry, not marked written. folded is the name as the file system
// compares it (same case, same separators): every list is keyed so. Returns false, adding nothing,
// when an entry with the same folded name is already listed. Out of memory
// ends the process.
bool entry_list_add(EntryList* list, const wunit* name, const wunit* folded, uint64_t size,
                    uint32_t checksum);

// Room for count more entries whose names, folded ones included, take
// units more units (terminating 0s included), so that a list whose size
// is known beforehand grows once. Out of memory ends the process.
void entry_list_reserve(EntryList* list, size_t count, size_t units);

// The entry listed under folded, or nullptr.
EntryInfo* entry_list_find(const EntryList* list, const wunit* folded);

const wunit* entry_list_name(const EntryList* list, size_t index);

// The entry's name as the list is keyed by it (folded).
const wunit* entry_list_key(const EntryList* list, size_t index);

// True when an entry with this folded name is listed.
bool entry_list_contains(const EntryList* list, const wunit* folded);

void entry_list_free(EntryList* list);

// Folded names, each with a number: a set of folders, or names standing
// for entry numbers. Not files: nothing here is ever written or removed.
struct NameIndex {
    EntryList names;  // each entry's size holds its number
};

// Adds folded with number; false, adding nothing, when it is there already.
bool name_index_add(NameIndex* index, const wunit* folded, size_t number);

// True when folded is there; *number (when not nullptr) receives its number.
bool name_index_find(const NameIndex* index, const wunit* folded, size_t* number);

size_t name_index_count(const NameIndex* index);
const wunit* name_index_key(const NameIndex* index, size_t i);
size_t name_index_number(const NameIndex* index, size_t i);
void name_index_free(NameIndex* index);
