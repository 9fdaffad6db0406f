// Writers of the pass's new files on threads of their own. Creating and
// closing a file costs per file on Windows (NTFS, and on most machines a
// scanner on every close), so in a folder the start made, where no file
// can be there to keep, small files are written on several threads: the
// pass reads and checks each file's data in entry order, hands it over, and
// goes on with the next entry. The writers never report: each write ends
// with an outcome the pass takes back and answers in entry order, so that
// a failure is reported exactly as a pass on one thread would report it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"

// Files this small and smaller are handed over; larger ones are written by
// the pass itself, as they come from the decoders in chunks.
enum : uint64_t { kHandedOverMaxBytes = 1u << 20 };

enum WriteResult {
    kWriteDone,       // written whole and closed, under the entry's name
    kWriteNameTaken,  // the name could not be created (something is there): nothing written
    kWriteFailed,     // a write or the close failed with code; the file was removed
};

// One handed-over file. The pass fills index, path, data and size; the
// writer that takes it sets result and code before giving it back. data is
// the writers' from the hand-over on and freed with the write, but for a
// name taken, whose data goes back with it for the pass to place.
struct FileWrite {
    size_t index;   // the entry's number in the pass
    uint32_t stored_checksum;  // the entry's, as its header gives it (the pass's)
    wunit* path;    // kPathCapacityUnits
    unsigned char* data;
    uint64_t size;
    WriteResult result;
    unsigned long code;
    FileWrite* next;  // the queue's, and the finished list's
};

struct FileWriters;

// Gives the open file the last write write_time (100 ns units since 1601;
// 0: leaves its own), before the close, which keeps a time set through the
// handle. A file system that refuses keeps the file's own time, inside the
// racy window of the record taken after the pass: the next start reads it.
void stamp_last_write(void* file, uint64_t write_time);

// Writers on threads (at most threads), stamping every file with
// write_time (a FILETIME as 100 ns units; 0: their own time). nullptr when
// fewer than two threads would write or none can be started: the pass
// writes alone.
FileWriters* start_file_writers(size_t threads, uint64_t write_time);

// Hands write over (allocated by new_file_write); waits while too much is
// already handed over (memory stays bounded whatever the folder).
void hand_over_write(FileWriters* writers, FileWrite* write);

// A write of size bytes for entry index, its data uninitialized; out of
// memory ends the process.
FileWrite* new_file_write(size_t index, const wunit* path, uint64_t size);

// Frees a write taken back.
void free_file_write(FileWrite* write);

// The writes finished since the last call, in no order (nullptr for none);
// with all, once every write handed over has finished.
FileWrite* take_finished_writes(FileWriters* writers, bool all);

// Ends the writers' threads once the writes handed over have finished
// (those not taken back are freed).
void stop_file_writers(FileWriters* writers);
