// Fuzz target: the journal and the vouch file as a start reads them after
// a killed one (payload/launcher_notes). Any input is read without a fault;
// what is read writes back to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "payload/launcher_notes.h"
#include "payload/names.h"

struct Notes {
    std::vector<unsigned char> rewritten;
};

static void rewrite(void* context, const wunit* name, uint64_t size, uint32_t checksum) {
    Notes* notes = static_cast<Notes*>(context);
    if (!entry_name_is_safe(name)) abort();  // only names a pass would write
    unsigned char note[kJournalNoteMostBytes];
    size_t bytes = journal_note(note, name, size, checksum);
    notes->rewritten.insert(notes->rewritten.end(), note, note + bytes);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As a journal: the notes read are the input's first bytes, written back.
    Notes notes;
    read_journal_notes(data, size, rewrite, &notes);
    if (notes.rewritten.size() > size ||
        (!notes.rewritten.empty() && memcmp(notes.rewritten.data(), data, notes.rewritten.size()) != 0))
        abort();

    // As a vouch file: what it holds lies inside the input and writes back
    // to it whole.
    VouchHead head;
    const unsigned char *record = nullptr, *marks = nullptr;
    size_t record_bytes = 0, marks_bytes = 0;
    if (read_vouch(data, size, &head, &record, &record_bytes, &marks, &marks_bytes)) {
        if (record < data || record + record_bytes + marks_bytes != data + size) abort();
        bool* as_array = new bool[marks_bytes + 1];
        for (size_t i = 0; i < marks_bytes; i++) as_array[i] = marks[i] == 1;
        std::vector<unsigned char> out(vouch_bytes(record_bytes, marks_bytes));
        write_vouch(out.data(), &head, record, record_bytes, as_array, marks_bytes);
        delete[] as_array;
        if (out.size() != size || memcmp(out.data(), data, size) != 0) abort();
    }
    return 0;
}
