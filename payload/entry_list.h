// The entries met by an unpacking pass: their names, sizes and checksums in
// payload order, and an index of their names as Windows compares them, so
// that two entries naming one file are found before the second is written.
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
    // What the folder's listing showed of the file once it verified and
    // reached the disk, when listed: a later start that finds the same
    // trusts the file without reading it.
    bool listed;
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

// Adds an entry, not marked written. folded is the name as the file system
// compares it (same case, same separators). Returns false, adding nothing,
// when an entry with the same folded name is already listed. Out of memory
// ends the process.
bool entry_list_add(EntryList* list, const wunit* name, const wunit* folded, uint64_t size,
                    uint32_t checksum);

// The entry listed under folded, or nullptr.
EntryInfo* entry_list_find(const EntryList* list, const wunit* folded);

const wunit* entry_list_name(const EntryList* list, size_t index);

// True when an entry with this folded name is listed.
bool entry_list_contains(const EntryList* list, const wunit* folded);

void entry_list_free(EntryList* list);
