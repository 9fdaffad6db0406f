// libFuzzer target: the record of an unpacked folder, which the launcher
// reads from the user's disk. Any bytes: the reader accepts or refuses them
// without reading past the input; whatever it accepts names only safe
// entries and builds back to the very same bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "payload/entry_list.h"
#include "payload/names.h"
#include "payload/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The payload hash the record must carry: taken from the input itself
    // when it is long enough, so that accepted records are reachable.
    uint64_t hash = 0;
    if (size >= 16) memcpy(&hash, data + 8, 8);
    EntryList entries = {};
    if (record_parse(data, size, hash, &entries)) {
        for (size_t i = 0; i < entries.count; i++) {
            if (!entry_name_is_safe(entry_list_name(&entries, i))) abort();
        }
        size_t rebuilt_bytes = 0;
        unsigned char* rebuilt = record_build(&entries, hash, &rebuilt_bytes);
        if (rebuilt_bytes != size || memcmp(rebuilt, data, size) != 0) abort();
        free(rebuilt);
    }
    entry_list_free(&entries);
    return 0;
}
