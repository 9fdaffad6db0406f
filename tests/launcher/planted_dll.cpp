// A DLL planted under a system DLL's name: when any process loads it, its
// entry point appends "<process path> <own path>" to the file named by
// PLANTED_LOG. Tests put copies where a downloaded executable might find
// them and check that the log stays empty.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t log[1024], process[1024], dll[1024];
    if (GetEnvironmentVariableW(L"PLANTED_LOG", log, 1024) - 1 >= 1023) return TRUE;
    GetModuleFileNameW(nullptr, process, 1024);
    GetModuleFileNameW(self, dll, 1024);
    HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return TRUE;
    char line[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, process, -1, line, 2000, nullptr, nullptr);
    if (n > 0) line[n - 1] = ' ';
    int m = WideCharToMultiByte(CP_UTF8, 0, dll, -1, line + n, 2000, nullptr, nullptr);
    DWORD written;
    if (n > 0 && m > 0) {
        line[n + m - 1] = '\n';
        WriteFile(file, line, (DWORD)(n + m), &written, nullptr);
    }
    CloseHandle(file);
    return TRUE;
}
