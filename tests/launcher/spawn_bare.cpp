// Test program: spawn_bare PROGRAM [ARG...] starts PROGRAM with no standard
// handles at all, waits, and ends with its exit code.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc < 2) return 120;
    std::wstring line;
    for (int i = 1; i < __argc; i++) {
        if (i > 1) line += L' ';
        line += L'"';
        line += __wargv[i];
        line += L'"';
    }
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;  // and all three left empty
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(__wargv[1], &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 121;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 122;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
}
