// The byte layouts of two files the launcher keeps beside its record
// (folder/launcher_files names them): the pass's journal and the vouch file
// a start hands its maintenance run. Bytes only: builds natively too, for
// the fuzz target and the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/wide.h"

// The journal: one note per file the pass is about to write, appended
// before the write: the name's length in units (2 bytes), the name's
// UTF-16LE units, the size (8 bytes) and the checksum (4 bytes). A note
// cut short by a kill is the last and is ignored.
enum : size_t { kJournalNoteFixedBytes = 2 + 8 + 4 };
enum : size_t { kJournalNoteMostBytes = kJournalNoteFixedBytes + 2 * (kNameCapacityUnits - 1) };

// Writes the note for name (fewer than kNameCapacityUnits units) into out
// (kJournalNoteMostBytes); returns its bytes.
size_t journal_note(unsigned char* out, const wunit* name, uint64_t size, uint32_t checksum);

// Calls note for each whole note of the journal's bytes, in order, until
// one cut short. False, having called note for those before it, at a name
// the pass itself would not write (payload/names): such a journal is no
// journal of ours.
typedef void (*JournalNote)(void* context, const wunit* name, uint64_t size, uint32_t checksum);
bool read_journal_notes(const unsigned char* bytes, size_t length, JournalNote note, void* context);

// The vouch file: "VOFVCH01", the record file's state when the start
// read it (present: 1 byte, file index, last write: 8 bytes each), the
// record's length (8 bytes), the record (payload/record), and a flush mark
// (0 or 1) per entry of it.
enum : size_t { kVouchHeadBytes = 8 + 1 + 8 + 8 + 8 };

struct VouchHead {
    bool record_present;
    uint64_t record_file_index;
    uint64_t record_write_time;
};

// The whole vouch file for a record of record_bytes and marks for count
// entries, into out (vouch_bytes(record_bytes, count)).
size_t vouch_bytes(size_t record_bytes, size_t count);
void write_vouch(unsigned char* out, const VouchHead* head, const unsigned char* record, size_t record_bytes,
                 const bool* marks, size_t count);

// Reads the head and finds the record and the marks; the marks must be one
// per entry the record lists (the caller checks, once it parsed the
// record): *marks_bytes is their count. False for anything else.
bool read_vouch(const unsigned char* bytes, size_t length, VouchHead* head, const unsigned char** record,
                size_t* record_bytes, const unsigned char** marks, size_t* marks_bytes);
