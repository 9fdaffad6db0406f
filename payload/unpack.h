// The unpacking pass: makes the target directory hold every file of the
// payload, writing only files that are missing or whose size or CRC-32
// differs. Every file written is checked against its entry's checksum and
// only then moved into place under its name.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "payload/entry_list.h"
#include "payload/stream.h"

enum : uint64_t {
    kCopyChunkBytes = 32768,
    kChecksumChunkBytes = 1 << 18,
};

// The files an earlier payload wrote into the folder, from its record.
struct OldFiles {
    const EntryList* entries;
    const EntryList* pending;
};

// Walks every entry up to the terminator. child_path (kPathCapacityUnits)
// receives the full path of the first entry, or stays empty when there is
// none; entries receives every entry in payload order. old (or nullptr)
// lists the files of the folder's earlier payload, which may be cleared out
// of an entry's way. Errors end the process. The caller keeps other passes
// out of the target directory.
void unpack_payload(PayloadStream* stream, const wunit* target_directory, wunit* child_path,
                    EntryList* entries, const OldFiles* old);

// A flag another thread may set (to nonzero) to stop the pass at the next
// entry boundary, with the cancelled report; nullptr for none. Between
// entries no file is half written, so every name is whole or absent.
void set_unpack_cancel_flag(const volatile long* flag);

// path (kPathCapacityUnits) becomes target_directory, a backslash and name,
// with "/" written as "\" so that every level is a folder to Windows and to
// directory creation alike. False, leaving path undefined, when it does not
// fit.
bool entry_path_of(wunit* path, const wunit* target_directory, const wunit* name);

// folded (kNameCapacityUnits) becomes name as Windows compares names: "/"
// as "\", and one case (the system's invariant upper-case mapping).
void fold_entry_name(wunit* folded, const wunit* name);

// CRC-32 of the file at path, 1 in place of 0, or 0 when there is no
// usable file (missing, unreadable, empty).
uint32_t file_checksum(const wunit* path);

// The same, but 0 without reading anything when the file's length is not
// size. buffer has kChecksumChunkBytes bytes (one per thread).
uint32_t file_checksum_of_size(const wunit* path, uint64_t size, unsigned char* buffer);

// The same for a file already open for reading, read from its current
// position (the start); size may be ~0 for any length.
uint32_t checksum_open_file(void* file, uint64_t size, unsigned char* buffer);
