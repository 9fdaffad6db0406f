// How many processors this process may run on, and how many threads each
// kind of a start's work gets of them: the one thread budget of a start.
//
// A start does one of two things before its child runs. A warm start
// lists the folders (kListing) and reads the files it must (kChecking),
// one after the other, each on up to the processors it may use. A full
// pass decodes frames (kDecoding) ahead of the thread that checks every
// entry in order, which hands the files of folders it makes to writers
// (kWriting); an update also reads the previous version's files ahead of
// taking them (kTakingAhead). Decoders compute; writers and readers ahead
// mostly wait on the system (creating, closing, reading files), so the
// pass's threads together may outnumber the processors.
#pragma once

#include <stddef.h>

// The processors in this process's affinity (a start confined to some, as
// by an affinity setting or a job, counts only those), at least 1.
size_t processors_available();

enum ThreadWork {
    kDecoding,     // at most 4: zstd decodes faster than a file system takes its output
    kWriting,      // at most 8, 0 below two processors (the pass then writes alone)
    kTakingAhead,  // 2, 1 on one processor
    kChecking,     // at most 16
    kListing,      // at most 8
};

// The threads work may use, the calling thread included where it works
// too (checking, listing); at least 1 but for kWriting.
size_t threads_for(ThreadWork work);

// The most threads_for(work) ever gives, for arrays sized at build time.
enum : size_t { kMostDecoders = 4, kMostWriters = 8, kMostTakingAhead = 2, kMostCheckers = 16, kMostListers = 8 };
