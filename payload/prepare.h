// Making the target folder hold the payload's files before the child starts.
//
// Under the folder's lock: when the folder's record belongs to this payload
// and every file it lists still has its recorded size and checksum, nothing
// is decoded and nothing written. Otherwise the full unpacking pass runs, and
// a new record is written once every entry verified.
#pragma once

#include <stdint.h>

#include "common/wide.h"

// resource is the whole payload (its magic checked by the caller). Fills
// child_path (kPathCapacityUnits) with the first entry's full path, or
// leaves it empty for a payload without entries. Returns true when the
// payload was decoded, false when the record sufficed. Errors end the
// process.
bool prepare_target_directory(const unsigned char* resource, uint64_t length, const wunit* target_directory,
                              wunit* child_path);
