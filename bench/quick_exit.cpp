// The benchmark's child program: a windowless program that ends at once, so
// that a start measures the launcher and not the application. When
// VORTEL_BENCH_STAMP names a file, it first writes there the moment it
// started, in seconds since 1970 (the system clock, which Wine takes from
// Linux's), so that a benchmark can tell when the application ran.
#include <windows.h>
#include <stdio.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t path[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"VORTEL_BENCH_STAMP", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 0;
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    unsigned long long ticks = ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
    FILE* f = _wfopen(path, L"w");
    if (f == nullptr) return 1;
    fprintf(f, "%.6f\n", (double)(ticks - 116444736000000000ull) / 1e7);
    fclose(f);
    return 0;
}
