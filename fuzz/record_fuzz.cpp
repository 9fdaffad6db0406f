// libFuzzer target: the record of an unpacked folder, which the launcher
// reads from the user's disk. Any bytes: the reader accepts or refuses them
// without reading past the input; whatever it accepts names only safe
// entries and builds back to a record that reads the same.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "payload/entry_list.h"
#include "payload/names.h"
#include "payload/record.h"

// The reader keys its lists by folded names; ASCII case is enough here.
static void fold_ascii(wunit* folded, const wunit* name) {
    size_t i = 0;
    for (; name[i] != 0; i++) {
        wunit c = name[i] == '/' ? '\\' : name[i];
        folded[i] = c >= 'a' && c <= 'z' ? (wunit)(c - 'a' + 'A') : c;
    }
    folded[i] = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EntryList entries = {}, pending = {}, folders = {};
    uint64_t hash = 0, observed = 0, boot = 0;
    static wunit application[kNameCapacityUnits];
    if (record_parse(data, size, &hash, &observed, &boot, application, &entries, &pending, &folders, fold_ascii)) {
        const EntryList* lists[] = {&entries, &pending};
        for (const EntryList* list : lists) {
            for (size_t i = 0; i < list->count; i++) {
                if (!entry_name_is_safe(entry_list_name(list, i))) abort();
            }
        }
        // A current record builds back to the very same bytes; an older
        // one to a current record holding the same.
        size_t rebuilt_bytes = 0;
        unsigned char* rebuilt =
            record_build(&entries, &pending, &folders, hash, observed, boot, application, &rebuilt_bytes);
        if (size >= 8 && memcmp(data, "VOFREC06", 8) == 0 &&
            (rebuilt_bytes != size || memcmp(rebuilt, data, size) != 0))
            abort();
        EntryList again = {}, again_pending = {}, again_folders = {};
        uint64_t again_hash = 0, again_observed = 0, again_boot = 0;
        static wunit again_application[kNameCapacityUnits];
        if (!record_parse(rebuilt, rebuilt_bytes, &again_hash, &again_observed, &again_boot, again_application, &again,
                          &again_pending, &again_folders, fold_ascii) ||
            again_hash != hash || again_observed != observed || again_boot != boot || again.count != entries.count ||
            again_pending.count != pending.count || again_folders.count != folders.count ||
            !wide_equal(again_application, application))
            abort();
        for (size_t i = 0; i < entries.count; i++) {
            const EntryInfo* a = &again.entries[i];
            const EntryInfo* b = &entries.entries[i];
            if (a->written != b->written || a->listed != b->listed || a->durable != b->durable || a->write_time != b->write_time ||
                a->volume != b->volume || a->file_index != b->file_index)
                abort();
        }
        entry_list_free(&again);
        entry_list_free(&again_pending);
        entry_list_free(&again_folders);
        free(rebuilt);
    }
    entry_list_free(&entries);
    entry_list_free(&pending);
    entry_list_free(&folders);
    return 0;
}
