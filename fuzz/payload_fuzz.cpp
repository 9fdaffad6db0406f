// libFuzzer target: a whole resource through the magic check, the reader and
// the entry walk, as the launcher reads it (data dropped chunk by chunk).
//
// A payload the reader rejects ends in a report; here the report hook jumps
// back so that rejections count as handled input, and only crashes,
// sanitizer findings and leaks are failures.
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "diagnostics/report.h"
#include "payload/format.h"
#include "payload/names.h"
#include "payload/frame_index.h"
#include "payload/stream.h"

static jmp_buf g_rejected;
static const char* g_rejection;

static void on_report(int, bool, const char* text) {
    g_rejection = text;
    longjmp(g_rejected, 1);
}

static bool report_is_a_rejection(const char* text) {
    return strcmp(text, "Error, couldn't decode attached data.\n") == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!payload_has_magic(data, size)) return 0;
    // An index that reads as one must describe frames inside the payload.
    FrameIndex index;
    if (read_frame_index(data, size, &index) == kFrameIndexRead) {
        const FrameInfo* last = &index.frames[index.count - 1];
        if (last->offset + last->compressed > size) __builtin_trap();
        free_frame_index(&index);
    }
    set_report_hook(on_report);
    static PayloadStream stream;
    static wunit name[kNameCapacityUnits];
    static unsigned char chunk[32768];
    payload_stream_open(&stream, data, size);
    if (setjmp(g_rejected) == 0) {
        uint64_t entry_size;
        uint32_t checksum;
        while (payload_read_entry_header(&stream, name, &entry_size, &checksum)) {
            (void)entry_name_is_safe(name);
            while (entry_size > 0) {
                uint64_t n = entry_size < sizeof chunk ? entry_size : sizeof chunk;
                payload_read(&stream, chunk, n);
                entry_size -= n;
            }
        }
    } else if (!report_is_a_rejection(g_rejection)) {
        __builtin_trap();  // any other report from the reader is a fault
    }
    payload_stream_close(&stream);
    set_report_hook(nullptr);
    return 0;
}
