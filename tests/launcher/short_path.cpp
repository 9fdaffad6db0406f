// Test program: prints the 8.3 short form of the path it is given, one of
// the spellings under which one folder can be reached.
#include <windows.h>
#include <stdio.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t short_path[4096];
    if (__argc != 2) return 120;
    DWORD n = GetShortPathNameW(__wargv[1], short_path, 4096);
    if (n == 0 || n >= 4096) return 120;
    printf("%ls\n", short_path);
    return 0;
}
