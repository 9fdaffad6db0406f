// The payload walked and checked as the launcher reads it: what verify
// checks, and what list, extract and build check with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/wide.h"
#include "payload/names.h"
#include "tools/pack/payload/payload_file.h"

// Checks a whole payload file as verify does; a fault ends the run with its
// report (status 2).
void verify_payload_file(const std::filesystem::path& path);

// The names of one payload's entries so far. judge_entry_name ends the run
// with the launcher's report for a name the launcher refuses, or one that
// clashes with an earlier entry's (payload/names.h).
struct EntryNames {
    TakenNames taken;
    size_t count;
};
void judge_entry_name(EntryNames* names, const wunit* name);
void forget_entry_names(EntryNames* names);

struct PayloadSummary {
    uint64_t entries;
    uint64_t bytes;
    std::vector<std::u16string> empty_folders;  // payload/folder_list.h, in the payload's order
};
// Walks a whole payload as the launcher reads it, and more strictly: the
// frame's window, every entry's name (as the launcher judges it, and no two
// naming one file), size and CRC-32, the terminator, the trailer's recorded
// length, the empty folders (names a start could make, none clashing with an
// entry). The first fault ends the process with the launcher's own report
// (status 2). on_data, when given, sees each entry's data in chunks (data
// nullptr at the entry's end); it may stop the walk by failing.
typedef void (*EntryDataFunction)(void* context, const std::u16string& name, const unsigned char* data,
                                  size_t count);
PayloadSummary check_payload(const unsigned char* payload, size_t length, EntryDataFunction on_data,
                             void* context);

// Everything verify checks of a loaded payload or executable: the payload
// whole (check_payload) and, for an executable, the payload id its starts
// trust. Ends the run with the launcher's report on the first fault.
PayloadSummary check_loaded_payload(const PayloadView& view);
