// Test program: prepare_probe PAYLOAD_FILE TARGET_DIR makes the target folder
// hold the payload's files as the launcher does, and prints whether the
// payload had to be decoded ("decoded yes" or "decoded no") and the child
// path as UTF-8.
#include <windows.h>
#include <stdio.h>

#include <vector>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/format.h"
#include "payload/prepare.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc != 3) return 1;
    FILE* f = _wfopen(__wargv[1], L"rb");
    if (f == nullptr) return 1;
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    if (!payload_has_magic(bytes.data(), bytes.size())) report_error(kMessageNoPayload);
    static wunit child[kPathCapacityUnits];
    bool decoded = prepare_target_directory(bytes.data(), bytes.size(), __wargv[2], child);
    static char utf8[4 * kPathCapacityUnits];
    WideCharToMultiByte(CP_UTF8, 0, child, -1, utf8, sizeof utf8, nullptr, nullptr);
    printf("decoded %s\nchild %s\n", decoded ? "yes" : "no", utf8);
    return 0;
}
