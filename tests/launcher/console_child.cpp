// Test program: a console-subsystem child, as command-line applications
// are. Writes "console child <argument count>" to standard output and ends
// with the code in ECHO_EXIT_CODE (0 without it). ECHO_SLEEP_MS makes it
// wait first, after writing "ready"; with ECHO_ON_CTRL_C it handles Ctrl+C
// by ending at once with that code, as an interactive tool may.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static unsigned g_code_on_ctrl_c = 0;

static BOOL WINAPI on_ctrl_c(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    printf("interrupted\n");
    fflush(stdout);
    ExitProcess(g_code_on_ctrl_c);
}

int wmain(int argc, wchar_t**) {
    printf("console child %d\n", argc);
    fflush(stdout);
    if (const wchar_t* code = _wgetenv(L"ECHO_ON_CTRL_C")) {
        g_code_on_ctrl_c = (unsigned)wcstoul(code, nullptr, 10);
        SetConsoleCtrlHandler(on_ctrl_c, TRUE);
    }
    if (const wchar_t* ms = _wgetenv(L"ECHO_SLEEP_MS")) {
        printf("ready\n");
        fflush(stdout);
        Sleep((DWORD)wcstoul(ms, nullptr, 10));
    }
    const wchar_t* code = _wgetenv(L"ECHO_EXIT_CODE");
    return code ? (int)wcstoul(code, nullptr, 10) : 0;
}
