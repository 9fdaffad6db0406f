// Writing new files on threads of their own.
//
// Under Wine, creating, writing and closing a file costs a round trip to
// the server each, and the pass spends most of a start with thousands of
// small files waiting on them; two threads doing so side by side write
// such a folder in about half the time (bench/write_floor.cpp). The pass
// decodes and verifies each small file in memory and hands it over; a
// writer creates it under its own name only where no file is (CREATE_NEW:
// never opening or following what is there) and writes it.
//
// The writers never report: the pass takes each write back, oldest first,
// and reports what failed, once, itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"

enum : uint64_t {
    kWriterFileMaxBytes = 1 << 20,       // larger files are written by the pass itself
    kWriterBytesInFlight = 16ull << 20,  // decoded data waiting or being written
};

enum WriteOutcome {
    kWriteDone,
    kWriteNotCreated,  // the name was taken, or could not be created: the pass decides
    kWriteFailed,      // created but not written whole (code): the file was removed again
};

struct FinishedWrite {
    size_t tag;  // the caller's, as handed over
    WriteOutcome outcome;
    unsigned long code;   // the system's error code of a failure
    unsigned char* data;  // the file's data, the caller's to free
    uint64_t size;
};

// Starts the writers once per process; false when no thread could be made
// (the pass then writes every file itself).
bool start_file_writers();

// Whether a file of size bytes can be handed over now without waiting.
bool writers_have_room(uint64_t size);

// Hands over a file of at most kWriterFileMaxBytes, when there is room:
// path (copied) and size bytes of data (malloc'd; the writers keep it until
// the write is taken back).
void hand_over_file(const wunit* path, unsigned char* data, uint64_t size, size_t tag);

// The oldest write once it has ended (waiting for it when wait is true).
// False when none is outstanding, or (wait false) the oldest still runs.
bool take_finished_write(bool wait, FinishedWrite* finished);

// Waits until every file handed over is written (or failed), for a pass
// that ends early: what it had verified is in place as it would have been
// had it written the files itself. Safe to call with no writers started.
void finish_handed_writes();
