// What the folder's directory listings show of the entries' files: size,
// last write and identity, one listing per folder and no file opened. A
// file the launcher wrote and recorded keeps all three until something
// writes, truncates, replaces, removes or restores it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"
#include "payload/entry_list.h"

struct ListedFile {
    bool present;   // the listing named it, as a regular file (no folder, no reparse point)
    uint64_t size;
    uint64_t write_time;  // 100 ns units since 1601
    uint64_t file_index;
    uint32_t volume;
};

// The file system's time at folder now, as it stamps the files there (the
// time of a file created for the purpose), or the system's clock when no
// file can be created there.
uint64_t file_system_time(const wunit* folder);

// found (entries->count) receives what the listings of the entries'
// folders under folder show of each entry's file. With only_listed, only
// the folders holding an entry marked listed are listed (the others'
// entries stay unseen): with thousands of files in hundreds of folders,
// each listing costs. Without it, folder itself is listed too, and the
// answer is true when every one of these folders was listed and none
// holds a leftover of the launcher's (folder/leftovers): a start then has
// no need to look for them again.
bool list_entry_files(const wunit* folder, const EntryList* entries, ListedFile* found, bool only_listed);
