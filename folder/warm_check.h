// The warm check: whether every file a record lists is still in the folder
// as it was written, by size and CRC-32, read on all cores. When it is, the
// start needs no pass.
#pragma once

#include "common/wide.h"
#include "payload/entry_list.h"

// True when each entry's file under folder has the entry's size and
// checksum (an empty entry: an empty regular file).
bool recorded_files_match(const wunit* folder, const EntryList* entries);
