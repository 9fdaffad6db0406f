// The warm check: whether every file a record lists is still in the folder
// as the launcher left it. By default from the folders' listings: a file
// showing the size, last write and identity recorded when it reached the
// disk is trusted unread; any other is read for its CRC-32, on all cores.
// With the content check, every file is read at every start.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "payload/entry_list.h"

enum WarmCheck {
    kWarmChanged,     // a file is missing or differs: the full pass runs
    kWarmUnchanged,   // every file as recorded
    kWarmReRecord,    // every file as recorded, and a new record would spare later starts some reading
};

// entries are the record's, observed its time; to_flush has
// entries->count marks, all false, or is nullptr (then every file is read).
// When the answer is kWarmReRecord, entries hold the facts the listings
// showed (listed where they showed a plain file of the entry's size),
// to_flush marks the files read for their content whose facts changed, and
// *listed_at is the file system's time before the listings. Whether a file
// is trusted unread is folder/trust's to say. *no_leftovers becomes true
// when the listings showed every folder the launcher looks in for its
// leftovers, and none there (folder/listing).
WarmCheck check_recorded_files(const wunit* folder, EntryList* entries, uint64_t observed, bool by_content,
                               bool* to_flush, uint64_t* listed_at, bool* no_leftovers);
