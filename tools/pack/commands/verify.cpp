// vortel-pack verify: decodes a whole payload and checks everything the
// launcher relies on, and the parts it never reads, before any user does
// (tools/pack/payload/payload_check.h walks it).
#include <stdio.h>

#include "tools/pack/commands/commands.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/payload/payload_check.h"
#include "tools/pack/payload/payload_file.h"

int command_verify(int argc, char** argv) {
    PayloadView view;
    load_payload_argument(argc, argv, "verify", &view);
    PayloadSummary summary = check_loaded_payload(view);
    if (json_output())
        printf("{\"ok\": true, \"entries\": %llu, \"bytes\": %llu, \"payload_bytes\": %llu}\n",
               (unsigned long long)summary.entries, (unsigned long long)summary.bytes,
               (unsigned long long)view.length);
    else
        printf("ok: %llu entries, %llu bytes, payload %llu bytes\n", (unsigned long long)summary.entries,
               (unsigned long long)summary.bytes, (unsigned long long)view.length);
    return 0;
}
