// Test program: unpack_probe PAYLOAD_FILE TARGET_DIR runs the unpacking
// pass over a payload file and prints the child path as UTF-8.
#include <windows.h>
#include <stdio.h>

#include <vector>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/format.h"
#include "payload/unpack.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc != 3) return 1;
    // Binary mode, since text mode would turn CR LF pairs into LF and stop at a 0x1A byte.
    FILE* f = _wfopen(__wargv[1], L"rb");
    if (f == nullptr) return 1;
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    if (!payload_has_magic(bytes.data(), bytes.size())) report_error(kMessageNoPayload);
    // Static storage keeps these objects off the stack and starts them zeroed, so entries begins
    // as an empty list.
    static PayloadStream stream;
    static wunit child[kPathCapacityUnits];
    static EntryList entries;
    payload_stream_open(&stream, bytes.data(), bytes.size());
    unpack_payload(&stream, __wargv[2], child, &entries);
    payload_stream_close(&stream);
    static char utf8[4 * kPathCapacityUnits];
    // The length -1 converts up to and including the terminating zero. A UTF-16 unit needs at most
    // 3 bytes in UTF-8, so 4 per unit is enough.
    WideCharToMultiByte(CP_UTF8, 0, child, -1, utf8, sizeof utf8, nullptr, nullptr);
    printf("child %s\n", utf8);
    return 0;
}
