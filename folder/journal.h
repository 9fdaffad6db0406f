// The pass's journal: what it is about to write, noted before it writes.
//
// A record says which files are the launcher's (only those are ever its to
// remove), but it is written after the pass. A start killed midway leaves
// files and no record for them; the next start would find them and count
// them as someone else's, and no later update would remove them. So the
// pass notes each file (name, size, checksum) in the journal before writing
// it, and the next full pass counts a file it finds there as the
// launcher's when it holds exactly what the journal says was to be written.
// The journal goes once a record was written.
#pragma once

#include <stdint.h>

#include "common/wide.h"
#include "folder/launcher_files.h"
#include "payload/entry_list.h"


// Opens the folder's journal for adding to it; nullptr when it cannot be
// (the pass goes on: only the clean-up of a later update loses).
void* open_journal(const wunit* folder);

// Notes, before the pass writes it, the file for an entry.
void note_in_journal(void* journal, const wunit* name, uint64_t size, uint32_t checksum);

void close_journal(void* journal);

// Removes the journal once a record says which files are the launcher's.
void remove_journal(const wunit* folder);

// Adds to into, marked written, every file the folder's journal names
// that into does not list yet. A journal naming what the pass would
// refuse is no journal: nothing is added.
void read_journal(const wunit* folder, EntryList* into);
