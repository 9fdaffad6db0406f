// The unpacking pass: makes the target folder hold every file of the
// payload, writing only files that are missing or whose size or CRC-32
// differs. Every file written is checked against its entry's checksum and
// only then moved into place under its name; a file in use is set aside.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "payload/entry_list.h"
#include "folder/reuse.h"
#include "payload/stream.h"

enum : uint64_t { kCopyChunkBytes = 32768 };

// The files an earlier payload wrote into the folder, from its record.
struct OldFiles {
    const EntryList* entries;
    const EntryList* pending;
    uint64_t observed;  // the record's time
};

// Walks every entry up to the terminator. child_path (kPathCapacityUnits)
// receives the full path of the first entry, or stays empty when there is
// none; entries receives every entry in payload order. old (or nullptr)
// lists the files of the folder's earlier payload, which may be cleared out
// of an entry's way. reuse (or nullptr) is the previous version's folder,
// whose unchanged files are taken instead of written. cancel (or nullptr) is a flag another thread may set
// to nonzero to stop the pass at the next entry boundary, with the
// cancelled report: between entries no file is half written. Errors end the
// process. The caller keeps other passes out of the target folder.
void unpack_payload(PayloadStream* stream, const wunit* target_directory, wunit* child_path,
                    EntryList* entries, const OldFiles* old, ReuseSource* reuse, const volatile long* cancel);
