// Test program: hold_file PATH [alone] opens the file for reading without
// letting anyone write it (with "alone", without letting anyone open it at
// all), prints "held", and keeps it open until its standard input ends.
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    bool alone = __argc == 3 && wcscmp(__wargv[2], L"alone") == 0;
    if (__argc != 2 && !alone) return 120;
    HANDLE h = CreateFileW(__wargv[1], GENERIC_READ, alone ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 120;
    puts("held");
    fflush(stdout);
    char buffer[64];
    while (fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    CloseHandle(h);
    return 0;
}
