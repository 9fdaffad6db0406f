// Test program: expands its one argument as a template and prints the
// result as UTF-8 on standard output; "failed" when the expansion fails.
#include <windows.h>
#include <stdio.h>

#include "paths/template.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc != 2) return 120;
    static wunit out[kPathCapacityUnits];
    if (!expand_path_template(out, __wargv[1], kPathCapacityUnits)) {
        puts("failed");
        return 120;
    }
    static char utf8[4 * kPathCapacityUnits];
    WideCharToMultiByte(CP_UTF8, 0, out, -1, utf8, sizeof utf8, nullptr, nullptr);
    puts(utf8);
    return 0;
}
